// Small form and loading helpers shared by the integration and settings pages (LDAP, RADIUS,
// SAML, push, maintenance, settings). Not a route of its own.
import { html, useState, useEffect, useCallback, useRef } from '../lib.js';
import { t } from '../i18n.js';
import { Badge } from '../ui/index.js';

let nextId = 0;
const uid = (p) => `${p}-${++nextId}`;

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

// A form object with a setter per field: set('host')(value).
export function useForm(initial) {
  const [form, setForm] = useState(initial || {});
  const set = (key) => (value) => setForm((f) => ({ ...f, [key]: value }));
  return [form, set, setForm];
}

export const errText = (e) => (e && e.message) || t('settings.kit.error');

function Labelled({ id, label, hint, children, wide }) {
  return html`<div class=${'kc-field' + (wide ? ' kc-wide' : '')}>
    <label for=${id}>${label}</label>
    ${children}
    ${hint ? html`<small class="kc-hint" id=${id + '-hint'}>${hint}</small>` : null}
  </div>`;
}

export function TextField({ label, value, onChange, type = 'text', hint, placeholder, name, wide,
  autocomplete, readOnly, required }) {
  const [id] = useState(() => uid('kc'));
  return html`<${Labelled} id=${id} label=${label} hint=${hint} wide=${wide}>
    <input id=${id} name=${name} class="input" type=${type} value=${value ?? ''}
      placeholder=${placeholder || ''} autocomplete=${autocomplete || 'off'} readonly=${readOnly}
      required=${required} aria-describedby=${hint ? id + '-hint' : undefined}
      onInput=${(e) => onChange && onChange(type === 'number' ? numberOf(e.target.value) : e.target.value)} />
  <//>`;
}

const numberOf = (v) => (v === '' ? '' : Number(v));

export function AreaField({ label, value, onChange, hint, placeholder, name, rows = 5, readOnly }) {
  const [id] = useState(() => uid('kc'));
  return html`<${Labelled} id=${id} label=${label} hint=${hint} wide=${true}>
    <textarea id=${id} name=${name} class="input kc-mono" rows=${rows} value=${value ?? ''}
      placeholder=${placeholder || ''} readonly=${readOnly} spellcheck="false"
      aria-describedby=${hint ? id + '-hint' : undefined}
      onInput=${(e) => onChange && onChange(e.target.value)}></textarea>
  <//>`;
}

export function CheckField({ label, checked, onChange, hint, name }) {
  const [id] = useState(() => uid('kc'));
  return html`<div class="kc-field kc-check">
    <label for=${id}>
      <input id=${id} name=${name} type="checkbox" role="switch" checked=${!!checked}
        onChange=${(e) => onChange(e.target.checked)} />
      <span>${label}</span>
    </label>
    ${hint ? html`<small class="kc-hint">${hint}</small>` : null}
  </div>`;
}

export function ChoiceField({ label, value, onChange, options, hint, name }) {
  const [id] = useState(() => uid('kc'));
  return html`<${Labelled} id=${id} label=${label} hint=${hint}>
    <select id=${id} name=${name} class="input" value=${value}
      onChange=${(e) => onChange(e.target.value)}>
      ${options.map((o) => html`<option value=${o.value}>${o.label}</option>`)}
    </select>
  <//>`;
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
  return html`<button type="button" class=${'btn btn-' + kind} name=${name}
    disabled=${busy || disabled} aria-busy=${busy} onClick=${run}>
    ${busy ? t('settings.kit.working') : label}
  </button>`;
}

// Result of a check, one line per field: name, state, detail.
export function CheckList({ items, label }) {
  return html`<dl class="kc-checks" aria-label=${label}>
    ${items.map(
      (it) => html`<div class=${'kc-check-row kc-' + it.state} data-check=${it.key || it.name}>
        <dt>${it.name}</dt>
        <dd>
          <${Badge} kind=${stateKind[it.state] || 'muted'} text=${stateText(it.state)} />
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

// Saves text as a file in the browser (exports answered as JSON rather than as downloads).
export function saveText(filename, text, type = 'text/plain') {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// Reads a file chosen in an <input type=file> as text.
export const readFileText = (file) =>
  new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsText(file);
  });
