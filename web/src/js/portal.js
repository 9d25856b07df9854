// End-user portal: sign-in with user name and TOTP code, profile, moving the authenticator to a
// new phone, sign-in history, and requests to the administrators.
import { html, useState, useEffect, useCallback } from './lib.js';
import { api } from './api.js';
import { t, fmtDateTime } from './i18n.js';
import {
  Badge, Card, DataTable, Dialog, ErrorState, Loading, Select, Tabs, TextArea, TextInput, toast,
} from './ui/index.js';
import { boot, Frame, Notice, CodeField, EnrolPanel, useAction, errorText } from './standalone.js';

const REQUEST_TYPES = ['lost', 'unlock', 'suspicious', 'other'];
const STATUS_KIND = { pending: 'warn', processing: 'info', resolved: 'ok', rejected: 'error' };

// The session cookie cannot be read by scripts, so the page notes until when a sign-in of this
// browser lasts (the server's 8 hours). Without a current note the page shows the sign-in form
// at once instead of asking the server and drawing a 401; the server remains the judge.
const SESSION_NOTE = 'portal_session_until';
const SESSION_MS = 8 * 60 * 60 * 1000;
const session = {
  begin: () => localStorage.setItem(SESSION_NOTE, String(Date.now() + SESSION_MS)),
  end: () => localStorage.removeItem(SESSION_NOTE),
  likely: () => Number(localStorage.getItem(SESSION_NOTE) || 0) > Date.now(),
};

// A 401 from a portal route means the portal session is gone (expired or signed out elsewhere).
class SessionGone extends Error {}
async function portal(method, url, body) {
  try {
    return await api.raw(method, url, body);
  } catch (err) {
    if (err && err.status === 401) {
      session.end();
      throw new SessionGone(err.message);
    }
    throw err;
  }
}

// Loads one portal resource for a table.
function usePortalList(url, onExpired) {
  const [state, setState] = useState({ loading: true, error: '', rows: [] });
  const load = useCallback(() => {
    setState((s) => ({ ...s, loading: true, error: '' }));
    portal('GET', url)
      .then((data) => setState({ loading: false, error: '', rows: (data && data.list) || [] }))
      .catch((err) => {
        if (err instanceof SessionGone) return onExpired();
        setState({ loading: false, error: errorText(err), rows: [] });
      });
  }, [url]);
  useEffect(load, [load]);
  return { ...state, reload: load };
}

// useAction for portal forms: a lost session goes back to the sign-in form instead of showing
// an error under the form.
function usePortalAction(action, onExpired, options) {
  return useAction(async () => {
    try {
      await action();
    } catch (err) {
      if (err instanceof SessionGone) return onExpired();
      throw err;
    }
  }, options);
}

function SignIn({ onSignedIn, notice }) {
  const [username, setUsername] = useState('');
  const [code, setCode] = useState('');
  const { busy, error, submit } = useAction(
    async () => {
      await api.raw('POST', '/portal/login', { username: username.trim(), code });
      session.begin();
      onSignedIn();
    },
    {
      check: () => (username.trim() && code ? '' : t('portal.signin.required')),
      onFail: () => setCode(''),
    },
  );
  return html`<form class="form" onSubmit=${submit} novalidate>
    <${Notice} kind="ok" text=${notice} />
    <div class="field">
      <label for="portal-username">${t('portal.signin.username')}</label>
      <input id="portal-username" class="input" autocomplete="username" required autofocus
        value=${username} onInput=${(e) => setUsername(e.currentTarget.value)} />
    </div>
    <${CodeField} id="portal-code" label=${t('portal.signin.code')} value=${code} onInput=${setCode} />
    <${Notice} kind="error" text=${error} />
    <button type="submit" class="btn primary block" disabled=${busy}>
      ${busy ? t('portal.signin.submitting') : t('portal.signin.submit')}</button>
    <p class="muted">${t('portal.signin.hint')}</p>
  </form>`;
}

function Profile({ me, onSaved, onExpired }) {
  const [displayName, setDisplayName] = useState(me.display_name || '');
  const [phone, setPhone] = useState(me.phone || '');
  const { busy, error, submit } = usePortalAction(async () => {
    await portal('PUT', '/portal/profile', { display_name: displayName.trim(), phone: phone.trim() });
    toast(t('portal.profile.saved'));
    onSaved();
  }, onExpired);
  return html`<${Card} title=${t('portal.profile.title')}>
    <dl class="kv">
      <dt>${t('portal.profile.username')}</dt><dd data-testid="profile-username">${me.username}</dd>
      <dt>${t('portal.profile.email')}</dt><dd>${me.email || t('portal.profile.none')}</dd>
      <dt>${t('portal.profile.mfa')}</dt>
      <dd>${me.totp_enabled
        ? html`<${Badge} kind="ok" text=${t('portal.profile.mfaOn')} />`
        : html`<${Badge} kind="warn" text=${t('portal.profile.mfaOff')} />`}</dd>
      <dt>${t('portal.profile.lastLogin')}</dt>
      <dd>${me.last_login_at ? fmtDateTime(me.last_login_at) : t('portal.profile.never')}</dd>
    </dl>
    <form class="form" onSubmit=${submit} novalidate>
      <${TextInput} label=${t('portal.profile.displayName')} value=${displayName}
        onInput=${setDisplayName} maxlength="100" />
      <${TextInput} label=${t('portal.profile.phone')} hint=${t('portal.profile.phoneHint')}
        type="tel" value=${phone} onInput=${setPhone} maxlength="32" />
      <${Notice} kind="error" text=${error} />
      <div><button type="submit" class="btn primary" disabled=${busy}>${t('portal.profile.save')}</button></div>
    </form>
  <//>`;
}

// Moving the authenticator: prove the current one, then confirm a code of the new one. The
// current authenticator keeps working until the new one is confirmed.
function Rebind({ onExpired }) {
  const [setup, setSetup] = useState(null);
  const [done, setDone] = useState(false);
  const [code, setCode] = useState('');
  const { busy, error, submit } = usePortalAction(
    async () => {
      setSetup(await portal('POST', '/portal/rebind/verify', { current_code: code }));
      setDone(false);
      setCode('');
    },
    onExpired,
    { check: () => (code ? '' : t('portal.rebind.currentRequired')), onFail: () => setCode('') },
  );
  const confirmNew = async (newCode) => {
    try {
      await portal('POST', '/portal/rebind/confirm', { new_code: newCode });
    } catch (err) {
      if (err instanceof SessionGone) return onExpired();
      throw err;
    }
    setSetup(null);
    setDone(true);
  };

  if (setup) {
    return html`<${Card} title=${t('portal.rebind.title')}>
      <${EnrolPanel} qr=${setup.qr_code} secret=${setup.secret} onConfirm=${confirmNew}
        intro=${t('portal.rebind.newIntro')} confirmLabel=${t('portal.rebind.confirm')} />
      <button type="button" class="btn link" onClick=${() => setSetup(null)}>${t('portal.rebind.cancel')}</button>
    <//>`;
  }
  return html`<${Card} title=${t('portal.rebind.title')}>
    <form class="form" onSubmit=${submit} novalidate>
      <${Notice} kind="ok" text=${done ? t('portal.rebind.done') : ''} testid="rebind-done" />
      <p>${t('portal.rebind.intro')}</p>
      <${CodeField} id="rebind-current" label=${t('portal.rebind.current')} value=${code} onInput=${setCode} />
      <${Notice} kind="error" text=${error} />
      <div><button type="submit" class="btn primary" disabled=${busy}>${t('portal.rebind.start')}</button></div>
    </form>
  <//>`;
}

function History({ onExpired }) {
  const { loading, error, rows, reload } = usePortalList('/portal/history', onExpired);
  const columns = [
    { key: 'time', label: t('portal.history.time'), className: 'nowrap',
      render: (r) => fmtDateTime(r.created_at || r.time) },
    { key: 'ip', label: t('portal.history.ip') },
    { key: 'device', label: t('portal.history.device') },
    { key: 'result', label: t('portal.history.result'),
      render: (r) => (r.result === 'success'
        ? html`<${Badge} kind="ok" text=${t('portal.history.success')} />`
        : html`<${Badge} kind="error" text=${t('portal.history.failed')} />`) },
  ];
  return html`<${Card} title=${t('portal.history.title')}>
    <${DataTable} columns=${columns} rows=${rows.map((r, i) => ({ ...r, key: i }))}
      rowKey=${(r) => r.key} loading=${loading} error=${error} onRetry=${reload}
      empty=${{ title: t('portal.history.emptyTitle'), text: t('portal.history.emptyText') }} />
  <//>`;
}

function ContactDialog({ open, onClose, onSent, onExpired }) {
  const [type, setType] = useState(REQUEST_TYPES[0]);
  const [description, setDescription] = useState('');
  const { busy, error, submit } = usePortalAction(async () => {
    await portal('POST', '/portal/contact', { type, description: description.trim() });
    toast(t('portal.contact.sent'));
    setDescription('');
    onSent();
  }, onExpired);
  const footer = html`
    <button type="button" class="btn" onClick=${onClose}>${t('common.cancel')}</button>
    <button type="submit" form="contact-form" class="btn primary" disabled=${busy}>${t('portal.contact.send')}</button>`;
  return html`<${Dialog} title=${t('portal.contact.title')} open=${open} onClose=${onClose} footer=${footer}>
    <form id="contact-form" class="form" onSubmit=${submit} novalidate>
      <${Select} label=${t('portal.contact.type')} value=${type} onChange=${setType}
        options=${REQUEST_TYPES.map((v) => ({ value: v, label: t(`portal.requestType.${v}`) }))} />
      <${TextArea} label=${t('portal.contact.description')} value=${description}
        onInput=${setDescription} rows="4" maxlength="1000" />
      <${Notice} kind="error" text=${error} />
    </form>
  <//>`;
}

function Requests({ onExpired }) {
  const { loading, error, rows, reload } = usePortalList('/portal/requests', onExpired);
  const [open, setOpen] = useState(false);
  const typeLabel = (v) => t(`portal.requestType.${REQUEST_TYPES.includes(v) ? v : 'other'}`);
  const columns = [
    { key: 'created_at', label: t('portal.requests.created'), className: 'nowrap',
      render: (r) => fmtDateTime(r.created_at) },
    { key: 'type', label: t('portal.requests.type'), render: (r) => typeLabel(r.type) },
    { key: 'description', label: t('portal.requests.description') },
    { key: 'status', label: t('portal.requests.status'),
      render: (r) => (STATUS_KIND[r.status]
        ? html`<${Badge} kind=${STATUS_KIND[r.status]} text=${t(`portal.requestStatus.${r.status}`)} />`
        : html`<${Badge} kind="muted" text=${r.status} />`) },
    { key: 'processing_note', label: t('portal.requests.note') },
  ];
  const openButton = html`<button type="button" class="btn primary" onClick=${() => setOpen(true)}>
    ${t('portal.contact.open')}</button>`;
  return html`<${Card} title=${t('portal.requests.title')} actions=${openButton}>
    <${DataTable} columns=${columns} rows=${rows} rowKey=${(r) => r.id} loading=${loading}
      error=${error} onRetry=${reload}
      empty=${{ title: t('portal.requests.emptyTitle'), text: t('portal.requests.emptyText') }} />
    <${ContactDialog} open=${open} onClose=${() => setOpen(false)} onExpired=${onExpired}
      onSent=${() => { setOpen(false); reload(); }} />
  <//>`;
}

const TABS = ['profile', 'security', 'history', 'requests'];

function Home({ me, onReload, onSignedOut, onExpired }) {
  const [tab, setTab] = useState('profile');
  const signOut = async () => {
    try {
      await api.raw('POST', '/portal/logout');
    } catch {
      // The page forgets the session either way; the cookie ends with its lifetime.
    }
    session.end();
    onSignedOut();
  };
  let panel;
  if (tab === 'security') panel = html`<${Rebind} onExpired=${onExpired} />`;
  else if (tab === 'history') panel = html`<${History} onExpired=${onExpired} />`;
  else if (tab === 'requests') panel = html`<${Requests} onExpired=${onExpired} />`;
  else panel = html`<${Profile} me=${me} onSaved=${onReload} onExpired=${onExpired} />`;
  return html`<div class="row">
      <span>${t('portal.home.signedInAs', { name: me.display_name || me.username })}</span>
      <span style=${{ flex: 1 }}></span>
      <button type="button" class="btn" onClick=${signOut}>${t('portal.home.signOut')}</button>
    </div>
    <${Tabs} tabs=${TABS.map((id) => ({ id, label: t(`portal.tabs.${id}`) }))} active=${tab} onChange=${setTab} />
    <div role="tabpanel" aria-labelledby=${`tab-${tab}`}>${panel}</div>`;
}

function PortalPage() {
  const [state, setState] = useState({ name: session.likely() ? 'checking' : 'signin' });
  const [notice, setNotice] = useState('');

  const loadMe = useCallback(() => {
    if (!session.likely()) return setState({ name: 'signin' });
    portal('GET', '/portal/me')
      .then((me) => setState({ name: 'in', me }))
      .catch((err) => setState(err instanceof SessionGone
        ? { name: 'signin' }
        : { name: 'error', message: errorText(err) }));
  }, []);
  useEffect(loadMe, [loadMe]);
  useEffect(() => {
    document.title = t('portal.title');
  });

  const toSignIn = (text) => {
    setNotice(text);
    setState({ name: 'signin' });
  };

  let body;
  if (state.name === 'checking') body = html`<${Loading} />`;
  else if (state.name === 'error') body = html`<${ErrorState} message=${state.message} onRetry=${loadMe} />`;
  else if (state.name === 'in') {
    body = html`<${Home} me=${state.me} onReload=${loadMe}
      onSignedOut=${() => toSignIn(t('portal.session.signedOut'))}
      onExpired=${() => toSignIn(t('portal.session.expired'))} />`;
  } else {
    body = html`<${SignIn} notice=${notice} onSignedIn=${() => { setNotice(''); loadMe(); }} />`;
  }
  const signedIn = state.name === 'in';
  return html`<${Frame} wide=${signedIn} title=${t('portal.heading')}
    subtitle=${signedIn ? '' : t('portal.signin.subtitle')}>${body}<//>`;
}

boot(PortalPage);
