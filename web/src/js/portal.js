// End-user portal: sign-in with user name and TOTP code, profile, moving the authenticator to a
// new phone, sign-in history, and requests to the administrators.
import { html, useState, useEffect, useCallback } from './lib.js';
import { api } from './api.js';
import { t, fmtDateTime } from './i18n.js';
import {
  Badge,
  Card,
  DataTable,
  Dialog,
  ErrorState,
  Field,
  Loading,
  Select,
  Tabs,
  TextInput,
  toast,
} from './ui/index.js';
import { boot, Frame, Notice, CodeField, EnrolPanel, errorText } from './standalone.js';

const REQUEST_TYPES = ['lost', 'unlock', 'suspicious', 'other'];
const REQUEST_STATUS_KIND = { pending: 'warn', processing: 'info', resolved: 'ok', rejected: 'error' };

const isExpired = (err) => err && err.status === 401;

// Loads one portal resource; a 401 means the portal session is gone and hands control back to
// the sign-in form.
function usePortalData(url, onExpired) {
  const [state, setState] = useState({ loading: true, error: '', data: null });
  const load = useCallback(() => {
    setState((s) => ({ ...s, loading: true, error: '' }));
    api
      .raw('GET', url)
      .then((data) => setState({ loading: false, error: '', data }))
      .catch((err) => {
        if (isExpired(err)) return onExpired();
        setState({ loading: false, error: errorText(err), data: null });
      });
  }, [url]);
  useEffect(load, [load]);
  return { ...state, reload: load };
}

function SignIn({ onSignedIn, notice }) {
  const [username, setUsername] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submit = async (e) => {
    e.preventDefault();
    if (!username.trim() || !code) return setError(t('portal.signin.required'));
    setBusy(true);
    setError('');
    try {
      await api.raw('POST', '/portal/login', { username: username.trim(), code });
      onSignedIn();
    } catch (err) {
      setError(errorText(err));
      setCode('');
      setBusy(false);
    }
  };
  return html`
    <form onSubmit=${submit} novalidate>
      <${Notice} kind="info" text=${notice} />
      <div class="field">
        <label for="portal-username">${t('portal.signin.username')}</label>
        <input id="portal-username" class="input" autocomplete="username" required autofocus
          value=${username} onInput=${(e) => setUsername(e.target.value)} />
      </div>
      <${CodeField} id="portal-code" label=${t('portal.signin.code')} value=${code}
        onInput=${setCode} />
      <${Notice} kind="error" text=${error} />
      <button type="submit" class="btn btn-primary btn-block" disabled=${busy}>
        ${busy ? t('portal.signin.submitting') : t('portal.signin.submit')}
      </button>
      <p class="standalone-hint">${t('portal.signin.hint')}</p>
    </form>
  `;
}

function Profile({ me, onSaved, onExpired }) {
  const [displayName, setDisplayName] = useState(me.display_name || '');
  const [phone, setPhone] = useState(me.phone || '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const save = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await api.raw('PUT', '/portal/profile', { display_name: displayName.trim(), phone: phone.trim() });
      toast(t('portal.profile.saved'));
      onSaved();
    } catch (err) {
      if (isExpired(err)) return onExpired();
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return html`
    <${Card} title=${t('portal.profile.title')}>
      <dl class="standalone-facts">
        <dt>${t('portal.profile.username')}</dt><dd data-testid="profile-username">${me.username}</dd>
        <dt>${t('portal.profile.email')}</dt><dd>${me.email || t('portal.profile.none')}</dd>
        <dt>${t('portal.profile.mfa')}</dt>
        <dd>${me.totp_enabled
          ? html`<${Badge} kind="ok" text=${t('portal.profile.mfaOn')} />`
          : html`<${Badge} kind="warn" text=${t('portal.profile.mfaOff')} />`}</dd>
        <dt>${t('portal.profile.lastLogin')}</dt>
        <dd>${me.last_login_at ? fmtDateTime(me.last_login_at) : t('portal.profile.never')}</dd>
      </dl>
      <form onSubmit=${save} novalidate>
        <${Field} label=${t('portal.profile.displayName')}>
          <${TextInput} id="profile-display-name" value=${displayName}
            onInput=${(e) => setDisplayName(e.target.value)} />
        </${Field}>
        <${Field} label=${t('portal.profile.phone')} hint=${t('portal.profile.phoneHint')}>
          <${TextInput} id="profile-phone" type="tel" value=${phone}
            onInput=${(e) => setPhone(e.target.value)} />
        </${Field}>
        <${Notice} kind="error" text=${error} />
        <button type="submit" class="btn btn-primary" disabled=${busy}>${t('portal.profile.save')}</button>
      </form>
    </${Card}>
  `;
}

// Moving the authenticator: prove the current one, then confirm a code of the new one. The
// current authenticator keeps working until the new one is confirmed.
function Rebind({ onExpired }) {
  const [setup, setSetup] = useState(null);
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [done, setDone] = useState(false);

  const verify = async (e) => {
    e.preventDefault();
    if (!code) return setError(t('portal.rebind.currentRequired'));
    setBusy(true);
    setError('');
    try {
      setSetup(await api.raw('POST', '/portal/rebind/verify', { current_code: code }));
      setDone(false);
    } catch (err) {
      if (isExpired(err)) return onExpired();
      setError(errorText(err));
    } finally {
      setCode('');
      setBusy(false);
    }
  };
  const confirmNew = async (newCode) => {
    try {
      await api.raw('POST', '/portal/rebind/confirm', { new_code: newCode });
    } catch (err) {
      if (isExpired(err)) return onExpired();
      throw err;
    }
    setSetup(null);
    setDone(true);
    toast(t('portal.rebind.done'));
  };

  return html`
    <${Card} title=${t('portal.rebind.title')}>
      ${setup
        ? html`<${EnrolPanel} qr=${setup.qr_code} secret=${setup.secret} onConfirm=${confirmNew}
            intro=${t('portal.rebind.newIntro')} confirmLabel=${t('portal.rebind.confirm')} />
            <button type="button" class="btn btn-link" onClick=${() => setSetup(null)}>
              ${t('portal.rebind.cancel')}</button>`
        : html`<form onSubmit=${verify} novalidate>
            <${Notice} kind="ok" text=${done ? t('portal.rebind.done') : ''} />
            <p>${t('portal.rebind.intro')}</p>
            <${CodeField} id="rebind-current" label=${t('portal.rebind.current')} value=${code}
              onInput=${setCode} />
            <${Notice} kind="error" text=${error} />
            <button type="submit" class="btn btn-primary" disabled=${busy}>
              ${t('portal.rebind.start')}</button>
          </form>`}
    </${Card}>
  `;
}

function History({ onExpired }) {
  const { loading, error, data, reload } = usePortalData('/portal/history', onExpired);
  const columns = [
    { key: 'time', label: t('portal.history.time'),
      render: (r) => (r.created_at ? fmtDateTime(r.created_at) : r.time) },
    { key: 'ip', label: t('portal.history.ip') },
    { key: 'device', label: t('portal.history.device'), className: 'cell-wrap' },
    { key: 'result', label: t('portal.history.result'),
      render: (r) => r.result === 'success'
        ? html`<${Badge} kind="ok" text=${t('portal.history.success')} />`
        : html`<${Badge} kind="error" text=${t('portal.history.failed')} />` },
  ];
  const rows = ((data && data.list) || []).map((r, i) => ({ ...r, _key: i }));
  return html`
    <${Card} title=${t('portal.history.title')}>
      <${DataTable} columns=${columns} rows=${rows} rowKey="_key" loading=${loading} error=${error}
        onRetry=${reload}
        empty=${{ title: t('portal.history.emptyTitle'), text: t('portal.history.emptyText') }} />
    </${Card}>
  `;
}

function ContactDialog({ open, onClose, onSent, onExpired }) {
  const [type, setType] = useState('lost');
  const [description, setDescription] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const send = async (e) => {
    if (e) e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await api.raw('POST', '/portal/contact', { type, description: description.trim() });
      toast(t('portal.contact.sent'));
      setDescription('');
      onSent();
    } catch (err) {
      if (isExpired(err)) return onExpired();
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const footer = html`
    <button type="button" class="btn" onClick=${onClose}>${t('portal.contact.cancel')}</button>
    <button type="submit" form="contact-form" class="btn btn-primary" disabled=${busy}>
      ${t('portal.contact.send')}</button>`;
  return html`
    <${Dialog} title=${t('portal.contact.title')} open=${open} onClose=${onClose} footer=${footer}>
      <form id="contact-form" onSubmit=${send} novalidate>
        <${Select} label=${t('portal.contact.type')} value=${type}
          options=${REQUEST_TYPES.map((v) => ({ value: v, label: t('portal.requestType.' + v) }))}
          onChange=${(v) => setType(v && v.target ? v.target.value : v)} />
        <div class="field">
          <label for="contact-description">${t('portal.contact.description')}</label>
          <textarea id="contact-description" class="input" rows="4" maxlength="1000"
            value=${description} onInput=${(e) => setDescription(e.target.value)}></textarea>
        </div>
        <${Notice} kind="error" text=${error} />
      </form>
    </${Dialog}>
  `;
}

function Requests({ onExpired }) {
  const { loading, error, data, reload } = usePortalData('/portal/requests', onExpired);
  const [open, setOpen] = useState(false);
  const typeLabel = (v) =>
    REQUEST_TYPES.includes(v) ? t('portal.requestType.' + v) : t('portal.requestType.other');
  const columns = [
    { key: 'created_at', label: t('portal.requests.created'), render: (r) => fmtDateTime(r.created_at) },
    { key: 'type', label: t('portal.requests.type'), render: (r) => typeLabel(r.type) },
    { key: 'description', label: t('portal.requests.description'), className: 'cell-wrap' },
    { key: 'status', label: t('portal.requests.status'),
      render: (r) => html`<${Badge} kind=${REQUEST_STATUS_KIND[r.status] || 'muted'}
        text=${t('portal.requestStatus.' + (REQUEST_STATUS_KIND[r.status] ? r.status : 'pending'))} />` },
    { key: 'processing_note', label: t('portal.requests.note'), className: 'cell-wrap' },
  ];
  const action = html`<button type="button" class="btn btn-primary" onClick=${() => setOpen(true)}>
    ${t('portal.contact.open')}</button>`;
  return html`
    <${Card} title=${t('portal.requests.title')} actions=${action}>
      <${DataTable} columns=${columns} rows=${(data && data.list) || []} rowKey="id" loading=${loading}
        error=${error} onRetry=${reload}
        empty=${{ title: t('portal.requests.emptyTitle'), text: t('portal.requests.emptyText'), action }} />
      <${ContactDialog} open=${open} onClose=${() => setOpen(false)} onExpired=${onExpired}
        onSent=${() => { setOpen(false); reload(); }} />
    </${Card}>
  `;
}

function Home({ me, onReload, onSignedOut, onExpired }) {
  const [tab, setTab] = useState('profile');
  const signOut = async () => {
    try {
      await api.raw('POST', '/portal/logout');
    } catch {
      // The session is dropped on this side either way.
    }
    onSignedOut();
  };
  const tabs = [
    { id: 'profile', label: t('portal.tabs.profile') },
    { id: 'security', label: t('portal.tabs.security') },
    { id: 'history', label: t('portal.tabs.history') },
    { id: 'requests', label: t('portal.tabs.requests') },
  ];
  let panel;
  if (tab === 'security') panel = html`<${Rebind} onExpired=${onExpired} />`;
  else if (tab === 'history') panel = html`<${History} onExpired=${onExpired} />`;
  else if (tab === 'requests') panel = html`<${Requests} onExpired=${onExpired} />`;
  else panel = html`<${Profile} me=${me} onSaved=${onReload} onExpired=${onExpired} />`;
  return html`
    <div class="standalone-bar">
      <span>${t('portal.home.signedInAs', { name: me.display_name || me.username })}</span>
      <button type="button" class="btn" onClick=${signOut}>${t('portal.home.signOut')}</button>
    </div>
    <${Tabs} tabs=${tabs} active=${tab} onChange=${setTab} />
    <div class="standalone-panel">${panel}</div>
  `;
}

function PortalPage() {
  const [state, setState] = useState({ name: 'checking' });
  const [notice, setNotice] = useState('');

  const loadMe = useCallback(() => {
    api
      .raw('GET', '/portal/me')
      .then((me) => setState({ name: 'in', me }))
      .catch((err) =>
        setState(isExpired(err) ? { name: 'signin' } : { name: 'error', message: errorText(err) }),
      );
  }, []);
  useEffect(loadMe, [loadMe]);
  useEffect(() => {
    document.title = t('portal.title');
  });

  const expired = () => {
    setNotice(t('portal.session.expired'));
    setState({ name: 'signin' });
  };
  const signedOut = () => {
    setNotice(t('portal.session.signedOut'));
    setState({ name: 'signin' });
  };

  let body;
  switch (state.name) {
    case 'checking':
      body = html`<${Loading} />`;
      break;
    case 'error':
      body = html`<${ErrorState} message=${state.message} onRetry=${loadMe} />`;
      break;
    case 'in':
      body = html`<${Home} me=${state.me} onReload=${loadMe} onSignedOut=${signedOut}
        onExpired=${expired} />`;
      break;
    default:
      body = html`<${SignIn} notice=${notice} onSignedIn=${() => { setNotice(''); loadMe(); }} />`;
  }
  const wide = state.name === 'in';
  return html`<${Frame} wide=${wide} title=${t('portal.heading')}
    subtitle=${wide ? '' : t('portal.signin.subtitle')}>${body}</${Frame}>`;
}

boot(PortalPage);
