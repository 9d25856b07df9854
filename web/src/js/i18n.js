// Language packs: /public/i18n/<lang>.json, nested objects addressed by dotted keys. A missing
// key shows the key itself, so a gap is visible rather than silent.
export const LANGS = ['zh-CN', 'en-US'];
const LANG_KEY = 'lang';
let pack = {};
let current = null;
const listeners = new Set();

// The browser's preferred languages, best first, matched by primary subtag ("en-GB" -> en-US).
function browserLang() {
  const wanted = (navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ''])
    .map((l) => String(l).toLowerCase());
  for (const w of wanted) {
    const exact = LANGS.find((l) => l.toLowerCase() === w);
    if (exact) return exact;
    const primary = LANGS.find((l) => l.split('-')[0].toLowerCase() === w.split('-')[0]);
    if (primary) return primary;
  }
  return null;
}

// A choice made on one of the pages wins; before any, the browser's languages decide.
export function getLang() {
  if (current) return current;
  const stored = localStorage.getItem(LANG_KEY);
  current = LANGS.includes(stored) ? stored : browserLang() || 'zh-CN';
  return current;
}

function lookup(key) {
  let node = pack;
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object' || !(part in node)) return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

export function has(key) { return lookup(key) !== undefined; }

// t('users.deleted', {name}) replaces "{name}" with the value, inserted later as text.
export function t(key, params) {
  const text = lookup(key);
  if (text === undefined) return key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in params ? String(params[name]) : m));
}

export async function loadLang(lang = getLang()) {
  const res = await fetch(`/public/i18n/${lang}.json?v=${encodeURIComponent(document.documentElement.dataset.build || Date.now())}`);
  if (!res.ok) throw new Error(`language pack ${lang}: HTTP ${res.status}`);
  pack = await res.json();
  current = lang;
  document.documentElement.lang = lang;
  translateDom(document);
}

export async function setLang(lang) {
  if (!LANGS.includes(lang)) return;
  localStorage.setItem(LANG_KEY, lang);
  await loadLang(lang);
  for (const fn of listeners) fn(lang);
}

export function onLangChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// Static markup marks its texts with data-i18n (text), data-i18n-placeholder, data-i18n-title,
// data-i18n-aria-label.
export function translateDom(root) {
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const attr of ['placeholder', 'title', 'aria-label']) {
    const data = `data-i18n-${attr}`;
    for (const el of root.querySelectorAll(`[${data}]`)) el.setAttribute(attr, t(el.getAttribute(data)));
  }
  const title = root.querySelector && root.querySelector('title[data-i18n]');
  if (title) document.title = title.textContent;
}

function toDate(v) {
  if (v === null || v === undefined || v === '') return null;
  if (v instanceof Date) return v;
  if (typeof v === 'number') return new Date(v < 1e12 ? v * 1000 : v);
  // "2026-12-15 10:20:30" (server local time) and RFC 3339 both parse.
  const d = new Date(typeof v === 'string' && /^\d{4}-\d\d-\d\d \d/.test(v) ? v.replace(' ', 'T') : v);
  return Number.isNaN(d.getTime()) ? null : d;
}

// Times are shown in the browser's time zone and name it ("GMT+8", "EST"): the person reading
// them may sit elsewhere than the server.
export function fmtDateTime(v) {
  const d = toDate(v);
  if (!d) return v ? String(v) : '—';
  return new Intl.DateTimeFormat(getLang(), { dateStyle: 'medium', timeStyle: 'long' }).format(d);
}

// The browser's time zone as an IANA name ("Asia/Shanghai"), for notes beside time inputs.
export function timeZoneName() {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
}

export function fmtDate(v) {
  const d = toDate(v);
  if (!d) return v ? String(v) : '—';
  return new Intl.DateTimeFormat(getLang(), { dateStyle: 'medium' }).format(d);
}

export function fmtShortDate(v) {
  const d = toDate(v);
  if (!d) return v ? String(v) : '';
  return new Intl.DateTimeFormat(getLang(), { month: 'short', day: 'numeric' }).format(d);
}

export function fmtNumber(n) {
  if (n === null || n === undefined || n === '') return '—';
  const x = Number(n);
  return Number.isFinite(x) ? new Intl.NumberFormat(getLang()).format(x) : String(n);
}

export function fmtPercent(x) {
  if (x === null || x === undefined || !Number.isFinite(Number(x))) return '—';
  return new Intl.NumberFormat(getLang(), { style: 'percent', maximumFractionDigits: 1 }).format(Number(x));
}
