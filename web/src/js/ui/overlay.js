// Dialogs, side panels, confirmations and toasts. `UiHost` must be rendered once per page.
import { html, useState, useEffect, useRef } from '../lib.js';
import { t } from '../i18n.js';

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Keeps Tab inside the box, closes on Escape and gives focus back where it was.
function useFocusTrap(open, onClose) {
  const ref = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const before = document.activeElement;
    const box = ref.current;
    const first = box && box.querySelector('[autofocus]') || box && box.querySelector(FOCUSABLE);
    if (first) first.focus();
    const onKey = (e) => {
      if (e.key === 'Escape') { e.stopPropagation(); onClose && onClose(); return; }
      if (e.key !== 'Tab' || !box) return;
      const items = [...box.querySelectorAll(FOCUSABLE)];
      if (items.length === 0) return;
      const a = items[0];
      const z = items[items.length - 1];
      if (e.shiftKey && document.activeElement === a) { e.preventDefault(); z.focus(); }
      else if (!e.shiftKey && document.activeElement === z) { e.preventDefault(); a.focus(); }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (before && before.focus) before.focus();
    };
  }, [open]);
  return ref;
}

export function Dialog({ title, open, onClose, children, footer, wide, className = '' }) {
  const ref = useFocusTrap(open, onClose);
  if (!open) return null;
  return html`<div class="overlay" onMouseDown=${(e) => { if (e.target === e.currentTarget && onClose) onClose(); }}>
    <div class=${`dialog ${wide ? 'wide' : ''} ${className}`} role="dialog" aria-modal="true" aria-label=${title} ref=${ref}>
      <div class="dialog-head"><h2>${title}</h2>
        <button type="button" class="btn ghost icon-btn" aria-label=${t('common.close')} onClick=${onClose}>✕</button></div>
      <div class="dialog-body">${children}</div>
      ${footer ? html`<div class="dialog-foot">${footer}</div>` : null}
    </div>
  </div>`;
}

export function SidePanel({ title, open, onClose, children, footer }) {
  const ref = useFocusTrap(open, onClose);
  if (!open) return null;
  return html`<div class="overlay side" onMouseDown=${(e) => { if (e.target === e.currentTarget && onClose) onClose(); }}>
    <aside class="side-panel" role="dialog" aria-modal="true" aria-label=${title} ref=${ref}>
      <div class="dialog-head"><h2>${title}</h2>
        <button type="button" class="btn ghost icon-btn" aria-label=${t('common.close')} onClick=${onClose}>✕</button></div>
      <div class="dialog-body">${children}</div>
      ${footer ? html`<div class="dialog-foot">${footer}</div>` : null}
    </aside>
  </div>`;
}

// One store for the host: pending confirmation and visible toasts.
let hostSet = null;
let hostState = { confirm: null, toasts: [] };
function update(fn) {
  hostState = fn(hostState);
  if (hostSet) hostSet(hostState);
}

// Asks once, naming the object and the consequence. With `typeWord` the person must type that
// word before the action is enabled (restore, key rotation).
export function confirm({ title, message, confirmLabel, danger = false, typeWord }) {
  return new Promise((resolve) => {
    update((s) => ({ ...s, confirm: { title, message, confirmLabel, danger, typeWord, resolve } }));
  });
}

let toastSeq = 0;
export function toast(message, kind = 'ok') {
  const id = ++toastSeq;
  update((s) => ({ ...s, toasts: [...s.toasts, { id, message, kind }] }));
  setTimeout(() => update((s) => ({ ...s, toasts: s.toasts.filter((x) => x.id !== id) })), kind === 'error' ? 8000 : 4000);
}

function ConfirmDialog({ c }) {
  const [typed, setTyped] = useState('');
  const close = (ok) => {
    update((s) => ({ ...s, confirm: null }));
    c.resolve(ok);
  };
  const blocked = c.typeWord && typed.trim() !== c.typeWord;
  return html`<${Dialog} open=${true} title=${c.title} onClose=${() => close(false)} footer=${html`
      <button type="button" class="btn" onClick=${() => close(false)}>${t('common.cancel')}</button>
      <button type="button" class=${`btn ${c.danger ? 'danger' : 'primary'}`} disabled=${blocked}
        onClick=${() => close(true)}>${c.confirmLabel || t('common.confirm')}</button>`}>
    <p>${c.message}</p>
    ${c.typeWord ? html`<label class="field"><span class="label">${t('common.typeToConfirm', { word: c.typeWord })}</span>
      <input class="input" value=${typed} onInput=${(e) => setTyped(e.currentTarget.value)} autocomplete="off" /></label>` : null}
  <//>`;
}

export function UiHost() {
  const [s, setS] = useState(hostState);
  useEffect(() => { hostSet = setS; return () => { hostSet = null; }; }, []);
  return html`
    ${s.confirm ? html`<${ConfirmDialog} key=${s.confirm.title} c=${s.confirm} />` : null}
    <div class="toasts" role="status" aria-live="polite">
      ${s.toasts.map((x) => html`<div key=${x.id} class=${`toast ${x.kind}`}>${x.message}</div>`)}
    </div>`;
}
