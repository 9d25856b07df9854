// Pieces shared by the three pages that live outside the console shell: sign-in, portal and
// the enrolment link. They run without a console session, so they bring their own frame (logo,
// language, theme) and the enrolment panel that all three show.
import { html, render, useState, useEffect, useRef } from './lib.js';
import { t, getLang, setLang, loadLang, onLangChange, LANGS } from './i18n.js';
import { applyTheme, getTheme, toggleTheme } from './theme.js';
import { SecretOnce, UiHost, AddressNote } from './ui/index.js';

// Text of a failed call as the server wrote it (already in the page's language), or the generic
// line when the request never reached the server.
export function errorText(err) {
  return (err && err.message) || t('common.networkError');
}

// The server sends QR codes as data: URLs of PNG images; nothing else becomes an image source,
// so an altered answer cannot make the page load something from elsewhere.
export function qrSource(value) {
  return typeof value === 'string' && value.startsWith('data:image/png;base64,') ? value : '';
}

function Tools() {
  const [theme, setTheme] = useState(getTheme());
  return html`<div class="page-tools">
    <label class="lang-label" for="page-lang">${t('app.language')}</label>
    <select id="page-lang" class="select" value=${getLang()}
      onChange=${(e) => setLang(e.currentTarget.value)}>
      ${LANGS.map((l) => html`<option key=${l} value=${l}>${t(`app.lang.${l}`)}</option>`)}
    </select>
    <button type="button" class="btn ghost" aria-label=${t('app.toggleTheme')}
      title=${t('app.toggleTheme')} onClick=${() => setTheme(toggleTheme())}>
      ${theme === 'dark' ? t('app.themeLight') : t('app.themeDark')}</button>
  </div>`;
}

export function Frame({ title, subtitle, wide, children }) {
  // A wide page (the signed-in portal) starts at the top, so switching tabs does not move it.
  return html`<main class="page-center" style=${wide ? { justifyContent: 'flex-start' } : null}>
    <div class=${`auth-card ${wide ? 'wide' : ''}`}>
      <div class="row">
        <img src="/assets/logo.png" alt="" width="28" height="28" />
        <strong>${t('app.name')}</strong>
        <span class="spacer" style=${{ flex: 1 }}></span>
        <${Tools} />
      </div>
      <div>
        <h1 style=${{ fontSize: '22px', fontWeight: 650 }}>${title}</h1>
        ${subtitle ? html`<p class="muted">${subtitle}</p>` : null}
      </div>
      ${children}
    </div>
  </main>`;
}

// One line under a form: the outcome of the last call. Errors are announced at once.
export function Notice({ kind, text, testid }) {
  if (!text) return null;
  return html`<div class=${`notice ${kind}`} role=${kind === 'error' ? 'alert' : 'status'}
    data-testid=${testid}>${text}</div>`;
}

// A six-digit code field; digits only, so a pasted "123 456" still works.
export function CodeField({ id, label, value, onInput, autofocus }) {
  const ref = useRef(null);
  useEffect(() => {
    if (autofocus && ref.current) ref.current.focus();
  }, []);
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <input id=${id} name=${id} ref=${ref} class="input mono" inputmode="numeric"
      autocomplete="one-time-code" maxlength="8" required value=${value}
      onInput=${(e) => onInput(e.currentTarget.value.replace(/\D/g, ''))} />
  </div>`;
}

// A form whose submit runs `action` once at a time and shows its failure under the fields.
// `check()` answers the text of what is missing (the form is then not sent); `onFail` runs after
// a failed action (a spent code is cleared so the next one can be typed).
export function useAction(action, { check, onFail } = {}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async () => {
    setBusy(true);
    setError('');
    try {
      await action();
    } catch (err) {
      setError(errorText(err));
      if (onFail) onFail(err);
    } finally {
      setBusy(false);
    }
  };
  const submit = (e) => {
    e.preventDefault();
    const missing = check ? check() : '';
    if (missing) return setError(missing);
    run();
  };
  return { busy, error, submit };
}

// The QR code and the seed of a new authenticator, and the field for its first code.
// `onConfirm(code)` returns a promise; its failure text is shown under the field. `address` is
// the server address the QR code gives the app (shown, with a warning when it is a loopback one).
export function EnrolPanel({ qr, secret, onConfirm, confirmLabel, intro, address }) {
  const [code, setCode] = useState('');
  const { busy, error, submit } = useAction(() => onConfirm(code), {
    check: () => (code ? '' : t('bind.enrol.codeRequired')),
    onFail: () => setCode(''),
  });
  const src = qrSource(qr);
  return html`<form class="form" onSubmit=${submit} novalidate>
    <p>${intro || t('bind.enrol.intro')}</p>
    <ol style=${{ paddingLeft: '20px' }} class="stack">
      <li>${t('bind.enrol.step1')}</li>
      <li>${t('bind.enrol.step2')}</li>
      <li>${t('bind.enrol.step3')}</li>
    </ol>
    ${src ? html`<img class="qr" style=${{ alignSelf: 'center', width: '232px', height: '232px' }}
      data-testid="enrol-qr" src=${src} alt=${t('bind.enrol.qrAlt')} />` : null}
    <${AddressNote} address=${address} label=${t('bind.enrol.address')} warning=${t('bind.enrol.addressLoopback')} />
    <${SecretOnce} label=${t('bind.enrol.secretLabel')} value=${secret} />
    <${CodeField} id="enrol-code" label=${t('bind.enrol.codeLabel')} value=${code} onInput=${setCode} />
    <${Notice} kind="error" text=${error} />
    <button type="submit" class="btn primary block" disabled=${busy}>
      ${busy ? t('bind.enrol.confirming') : confirmLabel || t('bind.enrol.confirm')}</button>
  </form>`;
}

// Redraws the page when the language changes, without losing what it holds.
function Root({ Page }) {
  const [, setTick] = useState(0);
  useEffect(() => onLangChange(() => setTick((n) => n + 1)), []);
  return html`<${Page} /><${UiHost} />`;
}

// Applies the stored theme, loads the language pack and draws the page.
export async function boot(Page) {
  applyTheme();
  const root = document.getElementById('app');
  try {
    await loadLang();
  } catch {
    // Without texts the page still works; the keys show where the texts would be.
  }
  render(html`<${Root} Page=${Page} />`, root);
}
