// Small form and loading helpers shared by the integration and settings pages (LDAP, RADIUS,
// SAML, push, maintenance, settings). Not a route of its own.
import { html, useState, useEffect, useCallback, useRef } from '../lib.js';
import { t } from '../i18n.js';
import { saveBlob } from '../api.js';
import { Badge, TextInput, TextArea, Select, Toggle, toast } from '../ui/index.js';

// Loads once per change of deps; keeps the last data while reloading so forms do not flicker.
export function useResource(fetcher, deps = []) {
  const [state, setState] = useState({ data: null, loading: true, error: null });
  const seq = useRef(0);
  const load = useCallback(() => {
    const mine = ++seq.current;
    setState((s) => ({ ...s, loading: true, error: null }));
    return Promise.resolve()
      .then(fetcher)
      .then(
        (data) => mine === seq.current && setState({ data, loading: false, error: null }),
        (error) => mine === seq.current && setState((s) => ({ ...s, loading: false, error })),
      );
  }, deps);
  useEffect(() => {
    load();
  }, [load]);
  const setData = (data) => setState((s) => ({ ...s, data }));
  return { ...state, reload: load, setData };
}

// A form object with a setter per field: set('host')(value). `null` means "not loaded yet": the
// caller shows its loading state until setForm() puts the server's values in, so a form can never
// be drawn, or saved, with blanks standing in for values that have not arrived.
export function useForm(initial) {
  const [form, setForm] = useState(initial === undefined ? {} : initial);
  const set = (key) => (value) => setForm((f) => ({ ...f, [key]: value }));
  return [form, set, setForm];
}

export const errText = (e) => (e && e.message) || t('settings.kit.error');

const numberOf = (v) => (v === '' ? '' : Number(v));

// Thin wrappers over the shared inputs: one `onChange(value)` for every kind, numbers as numbers,
// and `wide` to span the whole form row.
const span = (wide, body) => (wide ? html`<div class="kc-wide">${body}</div>` : body);

export function TextField({ label, value, onChange, type = 'text', hint, placeholder, name, wide,
  autocomplete, readOnly, required }) {
  return span(wide, html`<${TextInput} label=${label} hint=${hint} type=${type} value=${value} name=${name}
    placeholder=${placeholder || ''} autocomplete=${autocomplete || 'off'} readOnly=${readOnly} required=${required}
    onInput=${(v) => onChange && onChange(type === 'number' ? numberOf(v) : v)} />`);
}

export function AreaField({ label, value, onChange, hint, placeholder, name, rows = 5, readOnly }) {
  return span(true, html`<${TextArea} label=${label} hint=${hint} value=${value} name=${name} rows=${rows}
    class="input mono" placeholder=${placeholder || ''} readOnly=${readOnly} spellcheck="false"
    onInput=${(v) => onChange && onChange(v)} />`);
}

export function CheckField({ label, checked, onChange, hint, name }) {
  return html`<div class="field kc-check" data-name=${name}>
    <${Toggle} label=${label} checked=${checked} onChange=${onChange} />
    ${hint ? html`<span class="hint">${hint}</span>` : null}
  </div>`;
}

export function ChoiceField({ label, value, onChange, options, hint, name }) {
  return html`<${Select} label=${label} hint=${hint} value=${value} options=${options} onChange=${onChange} name=${name} />`;
}

export function FormGrid({ children }) {
  return html`<div class="kc-grid">${children}</div>`;
}

export function Actions({ children }) {
  return html`<div class="kc-actions">${children}</div>`;
}

// A submit button that disables itself while its action runs.
export function RunButton({ onRun, label, kind = 'primary', disabled, name }) {
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    try {
      await onRun();
    } finally {
      setBusy(false);
    }
  };
  return html`<button type="button" class=${'btn ' + kind} name=${name}
    disabled=${busy || disabled} aria-busy=${busy} onClick=${run}>
    ${busy ? t('settings.kit.working') : label}
  </button>`;
}

// Result of a check, one line per field: name, state (or its own badge text), detail.
export function CheckList({ items, label }) {
  return html`<dl class="kc-checks" aria-label=${label}>
    ${items.map(
      (it) => html`<div class=${'kc-check-row kc-' + it.state} data-check=${it.key || it.name}>
        <dt>${it.name}</dt>
        <dd>
          <${Badge} kind=${stateKind[it.state] || 'muted'} text=${it.badge || stateText(it.state)} />
          ${it.detail ? html`<span class="kc-detail">${it.detail}</span>` : null}
        </dd>
      </div>`,
    )}
  </dl>`;
}

const stateKind = { ok: 'ok', failed: 'error', skipped: 'muted', warn: 'warn' };
const stateText = (s) => t('settings.kit.state.' + s);

// Outcome of a test action (mail, SMS, connection): the server's exact text.
export function Outcome({ result }) {
  if (!result) return null;
  return html`<div class=${'kc-outcome kc-' + (result.ok ? 'ok' : 'failed')} role="status">
    <${Badge} kind=${result.ok ? 'ok' : 'error'} text=${result.ok ? t('settings.kit.state.ok') : t('settings.kit.state.failed')} />
    <span class="kc-detail">${result.text}</span>
  </div>`;
}

// After a save that moved a connection elsewhere without a new password: the stored one was
// cleared rather than sent to the new destination.
export function SecretCleared({ show }) {
  if (!show) return null;
  return html`<p class="kc-warn-text" role="alert" data-testid="secret-cleared">${t('settings.kit.secretCleared')}</p>`;
}

// Saves text as a file in the browser (exports answered as JSON rather than as downloads).
export function saveText(filename, text, type = 'text/plain') {
  saveBlob(new Blob([text], { type }), filename);
}

// Reads a file chosen in an <input type=file> as text.
export const readFileText = (file) =>
  new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsText(file);
  });

export { pagerOf } from '../ui/index.js';

// Runs one server action: the success text (if any) as a toast, the server's own text as an
// error toast. Resolves with the answer (true when it has none), or undefined when it failed.
export async function attempt(action, okText) {
  try {
    const out = await action();
    if (okText) toast(okText);
    return out ?? true;
  } catch (e) {
    toast(errText(e), 'error');
    return undefined;
  }
}
