// Pieces shared by the three pages that live outside the console shell: sign-in, portal and
// the enrolment link. They run without a signed-in console session, so they bring their own
// frame (logo, language, theme) and the enrolment panel that all three show.
import { html, render, useState } from './lib.js';
import { t, getLang, setLang, loadLang } from './i18n.js';
import { applyTheme, setTheme } from './theme.js';
import { SecretOnce } from './ui/index.js';

export const LANGS = [
  { value: 'zh-CN', label: '简体中文' },
  { value: 'en-US', label: 'English' },
];

// Text of a failed call as the server wrote it (already in the page's language), or a generic
// line when the failure never reached the server.
export function errorText(err) {
  return (err && err.message) || t('login.error.network');
}

// The server sends the QR code as a data: URL of a PNG; anything else is not used as an image
// source, so a tampered answer cannot point the page somewhere else.
export function qrSource(value) {
  return typeof value === 'string' && value.startsWith('data:image/png;base64,') ? value : '';
}

export function Frame({ title, subtitle, children, wide }) {
  const [, redraw] = useState(0);
  const onLang = async (e) => {
    await setLang(e.target.value);
    redraw((n) => n + 1);
  };
  return html`
    <div class="standalone">
      <div class=${'standalone-card' + (wide ? ' standalone-card--wide' : '')}>
        <header class="standalone-head">
          <img class="standalone-logo" src="/assets/logo.png" alt=${t('login.frame.logo')} />
          <div class="standalone-tools">
            <label class="visually-hidden" for="standalone-lang">${t('login.frame.language')}</label>
            <select id="standalone-lang" value=${getLang()} onChange=${onLang}>
              ${LANGS.map((l) => html`<option value=${l.value}>${l.label}</option>`)}
            </select>
            <${ThemeButton} />
          </div>
        </header>
        <h1 class="standalone-title">${title}</h1>
        ${subtitle ? html`<p class="standalone-subtitle">${subtitle}</p>` : null}
        ${children}
      </div>
    </div>
  `;
}

function ThemeButton() {
  const [dark, setDark] = useState(document.documentElement.dataset.theme === 'dark');
  const toggle = () => {
    const next = dark ? 'light' : 'dark';
    setTheme(next);
    setDark(!dark);
  };
  const label = dark ? t('login.frame.themeLight') : t('login.frame.themeDark');
  return html`<button type="button" class="btn btn-ghost" aria-label=${label} title=${label}
    onClick=${toggle}>${dark ? '☀' : '☾'}</button>`;
}

// One line under a form: the outcome of the last call.
export function Notice({ kind, text }) {
  if (!text) return null;
  return html`<p class=${'standalone-notice standalone-notice--' + kind}
    role=${kind === 'error' ? 'alert' : 'status'}>${text}</p>`;
}

// A six-digit code field; digits only, so a pasted "123 456" still works.
export function CodeField({ id, label, value, onInput, autofocus }) {
  return html`
    <div class="field">
      <label for=${id}>${label}</label>
      <input id=${id} name=${id} class="input input-code" inputmode="numeric"
        autocomplete="one-time-code" maxlength="8" required autofocus=${autofocus}
        value=${value} onInput=${(e) => onInput(e.target.value.replace(/\D/g, ''))} />
    </div>
  `;
}

// The QR code and the seed of a new authenticator, and the field for its first code.
// `onConfirm(code)` returns a promise; its rejection text is shown under the field.
export function EnrolPanel({ qr, secret, onConfirm, confirmLabel, intro }) {
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submit = async (e) => {
    e.preventDefault();
    if (!code) return setError(t('bind.enrol.codeRequired'));
    setBusy(true);
    setError('');
    try {
      await onConfirm(code);
    } catch (err) {
      setError(errorText(err));
      setCode('');
    } finally {
      setBusy(false);
    }
  };
  const src = qrSource(qr);
  return html`
    <form class="enrol" onSubmit=${submit} novalidate>
      <p>${intro || t('bind.enrol.intro')}</p>
      <ol class="enrol-steps">
        <li>${t('bind.enrol.step1')}</li>
        <li>${t('bind.enrol.step2')}</li>
        <li>${t('bind.enrol.step3')}</li>
      </ol>
      ${src
        ? html`<img class="enrol-qr" data-testid="enrol-qr" src=${src} width="256" height="256"
            alt=${t('bind.enrol.qrAlt')} />`
        : null}
      <${SecretOnce} label=${t('bind.enrol.secretLabel')} value=${secret} />
      <${CodeField} id="enrol-code" label=${t('bind.enrol.codeLabel')} value=${code}
        onInput=${setCode} />
      <${Notice} kind="error" text=${error} />
      <button type="submit" class="btn btn-primary btn-block" disabled=${busy}>
        ${busy ? t('bind.enrol.confirming') : confirmLabel || t('bind.enrol.confirm')}
      </button>
    </form>
  `;
}

// Loads the language pack, applies the stored theme and draws the page.
export async function boot(Page) {
  applyTheme();
  await loadLang();
  const root = document.getElementById('app');
  render(html`<${Page} />`, root);
}
