// Small building blocks shared by every view.
import { html, useState, useId } from '../lib.js';
import { t } from '../i18n.js';

export function PageHeader({ title, subtitle, actions, extra }) {
  return html`<header class="page-header">
    <div class="titles"><h1>${title}</h1>${subtitle ? html`<p>${subtitle}</p>` : null}</div>
    ${extra || null}
    ${actions ? html`<div class="actions">${actions}</div>` : null}
  </header>`;
}

export function Card({ title, actions, children, className = '', bodyClass = 'card-body' }) {
  return html`<section class=${`card ${className}`}>
    ${title ? html`<div class="card-head"><h2>${title}</h2>${actions || null}</div>` : null}
    <div class=${bodyClass}>${children}</div>
  </section>`;
}

export function Stat({ label, value, hint, kind }) {
  return html`<div class="card stat">
    <span class="label">${label}</span>
    <span class=${`value ${kind ? `text-${kind}` : ''}`}>${value}</span>
    ${hint ? html`<span class="hint">${hint}</span>` : null}
  </div>`;
}

export function Badge({ kind = 'muted', text }) {
  return html`<span class=${`badge ${kind}`}>${text}</span>`;
}

export function Loading({ rows = 3 }) {
  return html`<div class="stack" aria-busy="true" aria-label=${t('common.loading')}>
    ${Array.from({ length: rows }, (_, i) => html`<div key=${i} class="skeleton-line" style=${{ width: `${90 - i * 12}%` }}></div>`)}
  </div>`;
}

export function ErrorState({ message, onRetry }) {
  return html`<div class="state error" role="alert">
    <h3>${t('common.loadFailed')}</h3>
    <p>${message || t('common.networkError')}</p>
    ${onRetry ? html`<button class="btn" onClick=${onRetry}>${t('common.retry')}</button>` : null}
  </div>`;
}

export function Empty({ title, text, action }) {
  return html`<div class="state">
    <h3>${title || t('common.empty')}</h3>
    ${text ? html`<p>${text}</p>` : null}
    ${action || null}
  </div>`;
}

// `installation`: the caller has a listed role, but the view is over installation-wide state.
export function Forbidden({ roles, installation = false }) {
  const text = installation
    ? t('app.forbiddenInstallation')
    : t('app.forbiddenText', { roles: (roles || []).map((r) => t(`roles.${r}`)).join(t('common.listSep')) });
  return html`<div class="card"><div class="state" data-testid="forbidden">
    <h3>${t('app.forbiddenTitle')}</h3>
    <p>${text}</p>
    <a class="btn" href="#/">${t('app.backHome')}</a>
  </div></div>`;
}

export function Field({ label, hint, error, children, id }) {
  const auto = useId();
  const fid = id || auto;
  // The first child gets the id through the render prop form when the caller needs it.
  const content = typeof children === 'function' ? children(fid) : children;
  return html`<div class=${`field ${error ? 'invalid' : ''}`}>
    ${label ? html`<label for=${fid}>${label}</label>` : null}
    ${content}
    ${hint && !error ? html`<span class="hint">${hint}</span>` : null}
    ${error ? html`<span class="error" role="alert">${error}</span>` : null}
  </div>`;
}

export function TextInput({ label, hint, error, value, onInput, type = 'text', ...rest }) {
  return html`<${Field} label=${label} hint=${hint} error=${error}>${(id) => html`
    <input id=${id} class="input" type=${type} value=${value ?? ''}
      onInput=${(e) => onInput && onInput(e.currentTarget.value)} ...${rest} />`}<//>`;
}

export function TextArea({ label, hint, error, value, onInput, ...rest }) {
  return html`<${Field} label=${label} hint=${hint} error=${error}>${(id) => html`
    <textarea id=${id} class="input" value=${value ?? ''}
      onInput=${(e) => onInput && onInput(e.currentTarget.value)} ...${rest}></textarea>`}<//>`;
}

export function Select({ label, value, options, onChange, hint, error, className = '', ...rest }) {
  return html`<${Field} label=${label} hint=${hint} error=${error}>${(id) => html`
    <select id=${id} class=${`select ${className}`} value=${value ?? ''}
      onChange=${(e) => onChange && onChange(e.currentTarget.value)} ...${rest}>
      ${options.map((o) => html`<option key=${o.value} value=${o.value}>${o.label}</option>`)}
    </select>`}<//>`;
}

export function Toggle({ checked, onChange, label, disabled }) {
  return html`<label class="toggle">
    <input type="checkbox" role="switch" checked=${!!checked} disabled=${disabled}
      onChange=${(e) => onChange && onChange(e.currentTarget.checked)} />
    <span>${label}</span>
  </label>`;
}

export function FilterBar({ children, onSubmit }) {
  return html`<form class="filter-bar" role="search"
    onSubmit=${(e) => { e.preventDefault(); onSubmit && onSubmit(); }}>${children}</form>`;
}

export function SearchInput({ value, onInput, placeholder, label }) {
  const id = useId();
  return html`<div class="control">
    <label class="label" for=${id}>${label || t('common.search')}</label>
    <input id=${id} class="input search" type="search" value=${value ?? ''}
      placeholder=${placeholder || t('common.searchPlaceholder')}
      onInput=${(e) => onInput(e.currentTarget.value)} />
  </div>`;
}

export function FilterSelect({ label, value, options, onChange }) {
  const id = useId();
  return html`<div class="control">
    <label class="label" for=${id}>${label}</label>
    <select id=${id} class="select" value=${value ?? ''} onChange=${(e) => onChange(e.currentTarget.value)}>
      ${options.map((o) => html`<option key=${o.value} value=${o.value}>${o.label}</option>`)}
    </select>
  </div>`;
}

// Dates as "YYYY-MM-DD", what the list APIs take.
export function DateRange({ from, to, onChange }) {
  const a = useId();
  const b = useId();
  return html`<div class="control">
      <label class="label" for=${a}>${t('common.dateFrom')}</label>
      <input id=${a} class="input" type="date" value=${from || ''} max=${to || undefined}
        onChange=${(e) => onChange({ from: e.currentTarget.value, to })} />
    </div>
    <div class="control">
      <label class="label" for=${b}>${t('common.dateTo')}</label>
      <input id=${b} class="input" type="date" value=${to || ''} min=${from || undefined}
        onChange=${(e) => onChange({ from, to: e.currentTarget.value })} />
    </div>`;
}

export function Tabs({ tabs, active, onChange }) {
  return html`<div class="tabs" role="tablist">
    ${tabs.map((tab) => html`<button key=${tab.id} type="button" role="tab" id=${`tab-${tab.id}`}
      aria-selected=${tab.id === active ? 'true' : 'false'} onClick=${() => onChange(tab.id)}>${tab.label}</button>`)}
  </div>`;
}

export function Progress({ value = 0, max = 100, label }) {
  const pct = max > 0 ? Math.min(100, Math.round((value / max) * 100)) : 0;
  return html`<div class="stack" style=${{ gap: '4px' }}>
    ${label ? html`<div class="row muted"><span>${label}</span><span class="spacer"></span><span>${pct}%</span></div>` : null}
    <div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax=${max} aria-valuenow=${value}
      aria-label=${label || t('common.progress')}><div style=${{ width: `${pct}%` }}></div></div>
  </div>`;
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

// A secret the server will not show again: read-only field, copy button and the warning.
export function SecretOnce({ label, value }) {
  const [copied, setCopied] = useState(false);
  const id = useId();
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <div class="secret">
      <input id=${id} class="input" readOnly value=${value} onFocus=${(e) => e.currentTarget.select()} />
      <button type="button" class="btn" onClick=${async () => setCopied(await copyText(value))}>
        ${copied ? t('common.copied') : t('common.copy')}</button>
    </div>
    <div class="notice warn" role="note">${t('common.secretOnce')}</div>
  </div>`;
}

// Role names as shown to people.
export function roleLabel(role) {
  return role ? t(`roles.${role}`) : '—';
}

// Whether an address points at the machine that opens it (127.0.0.0/8, ::1, localhost): a phone
// or another computer given such a link reaches itself, not this server.
export function isLoopbackAddress(url) {
  let host;
  try {
    host = new URL(url).hostname.toLowerCase();
  } catch {
    return false;
  }
  host = host.replace(/^\[|\]$/g, '');
  return host === 'localhost' || host.endsWith('.localhost') || /^127\.\d+\.\d+\.\d+$/.test(host) ||
    host === '::1' || host === '0:0:0:0:0:0:0:1' || host === '0.0.0.0';
}

// The server address that links or an enrolment QR code will carry, with a warning when nobody
// but this machine could reach it. `hint` says where the address comes from.
export function AddressNote({ address, label, hint, warning }) {
  if (!address) return null;
  const loopback = isLoopbackAddress(address);
  return html`<div class=${`notice ${loopback ? 'warn' : 'info'}`} role=${loopback ? 'alert' : 'note'}
    data-testid="address-note" data-loopback=${loopback ? 'true' : 'false'}>
    <div>${label} <strong class="mono">${address}</strong></div>
    ${hint ? html`<div>${hint}</div>` : null}
    ${loopback && warning ? html`<div>${warning}</div>` : null}
  </div>`;
}
