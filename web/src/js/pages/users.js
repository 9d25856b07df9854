import { html, useState, useEffect, useMemo, useCallback, useRef } from '../lib.js';
import { api } from '../api.js';
import { t, has, fmtDateTime, fmtNumber } from '../i18n.js';
import {
  PageHeader,
  FilterBar,
  SearchInput,
  FilterSelect,
  Select,
  DataTable,
  usePaged,
  pagerOf,
  Dialog,
  SidePanel,
  confirm,
  toast,
  TextInput,
  Toggle,
  Badge,
  ErrorState,
  Loading,
  useLive,
  roleLabel,
} from '../ui/index.js';
import { ROLES, canGrantRole, previewImport } from './users-csv.js';
import { InviteDialog } from './totp.js';

const ADMINS = ['super_admin', 'admin'];
const HELPERS = ['super_admin', 'admin', 'helpdesk'];
const RANK = { super_admin: 4, admin: 3, helpdesk: 2, auditor: 1 };
const STATUSES = ['active', 'pending', 'disabled', 'locked'];
// The request body may not exceed 1 MiB; the file travels JSON-encoded inside it.
const MAX_IMPORT_BYTES = 1000000;
const HISTORY_SIZE = 50;

// What the server lets this caller do to this user; hidden actions are the ones it would refuse.
function rights(session, user) {
  const me = session.role;
  const target = user.role;
  const manage = target === 'super_admin' ? me === 'super_admin' : (RANK[me] || 0) > 0;
  const admin = session.can(ADMINS) && manage;
  const protectedAccount = target === 'super_admin';
  return {
    edit: admin,
    toggle: admin && !protectedAccount,
    remove: admin && !protectedAccount,
    unlock: session.can(HELPERS),
    reset:
      session.can(HELPERS) &&
      manage &&
      !protectedAccount &&
      !(me === 'helpdesk' && (RANK[target] || 0) >= RANK.admin),
    bypass: session.can(HELPERS),
    // An invitation is as strong as a reset, and follows the same rule.
    invite:
      session.can(HELPERS) &&
      !user.totp_enabled &&
      manage &&
      !(me === 'helpdesk' && (RANK[target] || 0) >= RANK.admin),
  };
}

function StatusBadges({ user }) {
  return html`<span class="users-badges">
    ${user.status === 1
      ? html`<${Badge} kind="ok" text=${t('users.state.enabled')} />`
      : html`<${Badge} kind="muted" text=${t('users.state.disabled')} />`}
    ${user.totp_enabled
      ? html`<${Badge} kind="info" text=${t('users.state.bound')} />`
      : html`<${Badge} kind="warn" text=${t('users.state.unbound')} />`}
    ${!!user.push_registered && html`<${Badge} kind="info" text=${t('users.state.push')} />`}
    ${bypassState(user) === 'active' && html`<${Badge} kind="warn" text=${t('users.bypass.active')} />`}
  </span>`;
}

function bypassState(user, now = Date.now()) {
  const until = user.bypass_until ? Date.parse(user.bypass_until) : 0;
  if (until > now) return 'active';
  const requested = user.bypass_requested_until ? Date.parse(user.bypass_requested_until) : 0;
  if (requested > now && !(until > 0 && until >= requested)) return 'requested';
  return until ? 'lapsed' : 'none';
}

// Runs one user action and reports its outcome; the server's message is shown on failure.
async function act(run, okText) {
  try {
    await run();
    toast(okText, 'ok');
    return true;
  } catch (e) {
    toast(e.message, 'error');
    return false;
  }
}

// A row's further actions. The list is placed against the window (the table scrolls sideways and
// would clip it) and closes on Escape, a click elsewhere, scrolling or resizing.
function RowMenu({ label, items }) {
  const [place, setPlace] = useState(null);
  const root = useRef(null);
  const button = useRef(null);
  const open = place !== null;
  useEffect(() => {
    if (!open) return undefined;
    const close = (e) => {
      if (e.type === 'keydown' && e.key !== 'Escape') return;
      if (e.type === 'mousedown' && root.current?.contains(e.target)) return;
      setPlace(null);
      if (e.type === 'keydown') button.current?.focus();
    };
    const events = ['mousedown', 'keydown', 'resize'];
    for (const ev of events) window.addEventListener(ev, close, ev === 'keydown');
    window.addEventListener('scroll', close, true);
    return () => {
      for (const ev of events) window.removeEventListener(ev, close, ev === 'keydown');
      window.removeEventListener('scroll', close, true);
    };
  }, [open]);
  useEffect(() => {
    if (open) root.current?.querySelector('[role=menuitem]')?.focus();
  }, [open]);
  const shown = items.filter(Boolean);
  if (!shown.length) return null;
  const toggle = () => {
    if (open) return setPlace(null);
    const r = button.current.getBoundingClientRect();
    const up = r.bottom + 40 * shown.length + 16 > window.innerHeight;
    return setPlace({
      position: 'fixed',
      right: `${window.innerWidth - r.right}px`,
      ...(up ? { bottom: `${window.innerHeight - r.top + 2}px` } : { top: `${r.bottom + 2}px` }),
    });
  };
  return html`<div class="users-menu" ref=${root}>
    <button type="button" class="btn small" aria-haspopup="menu" aria-expanded=${open}
      aria-label=${label} ref=${button} onClick=${toggle}>
      ${t('users.more')} ▾
    </button>
    ${open &&
    html`<ul class="users-menu-list" role="menu" style=${place}>
      ${shown.map(
        (it) => html`<li role="none" key=${it.label}>
          <button type="button" role="menuitem" class=${it.danger ? 'danger' : ''}
            onClick=${() => {
              setPlace(null);
              it.onClick();
            }}>${it.label}</button>
        </li>`,
      )}
    </ul>`}
  </div>`;
}

// ---------- single-user actions, shared by the rows and the details panel ----------

function useUserActions(reload) {
  return useMemo(() => {
    const name = (u) => u.display_name || u.username;
    // A dangerous action asks first, naming the user and the consequence.
    const askThen = async (u, kind, run) => {
      const ok = await confirm({
        title: t(`users.confirm.${kind}Title`),
        message: t(`users.confirm.${kind}Text`, { name: name(u) }),
        confirmLabel: t(`users.action.${kind}`),
        danger: true,
      });
      const done = ok && (await act(run, t(`users.done.${kind}`, { name: name(u) })));
      reload();
      return done;
    };
    return {
      enable: (u) => act(() => api.post(`/users/${u.id}/enable`), t('users.done.enable', { name: name(u) })).then(reload),
      unlock: (u) => act(() => api.post(`/users/${u.id}/unlock`), t('users.done.unlock', { name: name(u) })).then(reload),
      disable: (u) => askThen(u, 'disable', () => api.post(`/users/${u.id}/disable`)),
      reset: (u) => askThen(u, 'reset', () => api.post(`/users/${u.id}/reset`)),
      remove: (u) => askThen(u, 'delete', () => api.del(`/users/${u.id}`)),
    };
  }, [reload]);
}

// ---------- create / edit ----------

const PROFILE_FIELDS = ['display_name', 'login_name', 'employee_id', 'email', 'phone'];

function UserForm({ session, user, onDone, onCancel }) {
  const creating = !user;
  const [values, setValues] = useState(() => ({
    username: user?.username || '',
    display_name: user?.display_name || '',
    login_name: user?.login_name || '',
    employee_id: user?.employee_id || '',
    email: user?.email || '',
    phone: user?.phone || '',
    role: user?.role || 'user',
    password: '',
    status: user ? user.status === 1 : true,
  }));
  const [errors, setErrors] = useState({});
  const [failure, setFailure] = useState('');
  const [busy, setBusy] = useState(false);
  const set = (k) => (v) => setValues((old) => ({ ...old, [k]: v }));

  const roles = ROLES.filter((r) => canGrantRole(session.role, r) || r === user?.role);
  const consoleRole = (RANK[values.role] || 0) > 0;

  const submit = async (e) => {
    e.preventDefault();
    const errs = {};
    if (creating && !values.username.trim()) errs.username = t('users.form.usernameRequired');
    if (creating && consoleRole && !values.password.trim()) errs.password = t('users.form.passwordRequired');
    setErrors(errs);
    setFailure('');
    if (Object.keys(errs).length) return;
    // An update writes every profile field, so all of them are always sent.
    const body = Object.fromEntries(PROFILE_FIELDS.map((k) => [k, values[k].trim()]));
    body.role = values.role;
    if (values.password.trim()) body.password = values.password;
    setBusy(true);
    try {
      if (creating) {
        body.username = values.username.trim();
        await api.post('/users', body);
        toast(t('users.done.created', { name: body.username }), 'ok');
      } else {
        const status = values.status ? 1 : 0;
        if (status !== user.status) body.status = status;
        await api.put(`/users/${user.id}`, body);
        toast(t('users.done.updated', { name: user.username }), 'ok');
      }
      onDone();
    } catch (err) {
      if (err.status === 409) setErrors({ username: err.message });
      else setFailure(err.message);
    } finally {
      setBusy(false);
    }
  };

  const text = (key, type = 'text', extra = {}) => html`<${TextInput}
    label=${t(`users.field.${key}`)}
    error=${errors[key]}
    hint=${extra.hint}
    type=${type}
    name=${key}
    value=${values[key]}
    onInput=${set(key)}
    autocomplete=${extra.autocomplete || 'off'}
    required=${extra.required}
  />`;

  return html`<form class="users-form" onSubmit=${submit} novalidate>
    ${failure && html`<div class="notice error" role="alert">${failure}</div>`}
    ${creating
      ? text('username', 'text', { required: true })
      : html`<p class="users-form-name">${t('users.field.username')}: <strong>${user.username}</strong></p>`}
    ${text('display_name')} ${text('login_name')} ${text('employee_id')}
    ${text('email', 'email')} ${text('phone', 'tel')}
    <${Select}
      label=${t('users.field.role')}
      value=${values.role}
      options=${roles.map((r) => ({ value: r, label: roleLabel(r) }))}
      onChange=${set('role')}
    />
    ${text('password', 'password', {
      autocomplete: 'new-password',
      hint: creating
        ? consoleRole
          ? t('users.form.passwordConsole')
          : t('users.form.passwordOptional')
        : user.has_password === false
          ? t('users.form.passwordNone')
          : t('users.form.passwordKeep'),
    })}
    ${!creating &&
    user.role !== 'super_admin' &&
    html`<${Toggle} checked=${values.status} onChange=${set('status')} label=${t('users.field.enabled')} />`}
    <div class="row form-actions">
      <button type="button" class="btn" onClick=${onCancel}>${t('users.cancel')}</button>
      <button type="submit" class="btn primary" disabled=${busy}>
        ${creating ? t('users.form.create') : t('users.form.save')}
      </button>
    </div>
  </form>`;
}

// ---------- details ----------

function HistoryTable({ username }) {
  const [state, setState] = useState({ loading: true, rows: [], error: null });
  const load = useCallback(() => {
    setState((s) => ({ ...s, loading: true, error: null }));
    // The records filter matches names by substring; only this user's rows are kept.
    api
      .get('/auth-records', { username, page: 1, page_size: HISTORY_SIZE })
      .then((d) =>
        setState({ loading: false, rows: (d.list || []).filter((r) => r.username === username), error: null }),
      )
      .catch((e) => setState({ loading: false, rows: [], error: e }));
  }, [username]);
  useEffect(load, [load]);
  const columns = [
    { key: 'created_at', label: t('users.history.time'), render: (r) => fmtDateTime(r.created_at) },
    { key: 'auth_type', label: t('users.history.type'), render: (r) => historyWord('type', r.auth_type) },
    {
      key: 'result',
      label: t('users.history.result'),
      render: (r) =>
        html`<${Badge}
          kind=${['success', 'approved'].includes(r.result) ? 'ok' : r.result === 'pending' ? 'info' : 'error'}
          text=${historyWord('result', r.result)}
        />`,
    },
    { key: 'client_ip', label: t('users.history.address'), render: (r) => [r.client_ip, r.address].filter(Boolean).join(' · ') },
  ];
  return html`<${DataTable}
    columns=${columns}
    rows=${state.rows}
    rowKey=${(r) => `${r.auth_type}${r.challenge_id || ''}${r.created_at}`}
    loading=${state.loading}
    error=${state.error && state.error.message}
    onRetry=${load}
    empty=${{ title: t('users.history.emptyTitle'), text: t('users.history.emptyText') }}
  />`;
}

function historyWord(kind, value) {
  const key = `users.history.${kind}Word.${value}`;
  return has(key) ? t(key) : value;
}

function BypassSection({ session, user, onChanged }) {
  const [hours, setHours] = useState('1');
  const [reason, setReason] = useState('');
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  const state = bypassState(user);
  const mine = !!user.bypass_requested_by && user.bypass_requested_by === session.userId;
  const can = rights(session, user).bypass;

  const run = async (path, body, okText) => {
    setBusy(true);
    setFailure('');
    try {
      const data = await api.post(`/users/${user.id}/bypass/${path}`, body);
      toast(okText, 'ok');
      setReason('');
      onChanged(data || {});
    } catch (e) {
      setFailure(e.message);
    } finally {
      setBusy(false);
    }
  };

  return html`<section class="users-section" aria-labelledby="bypass-title">
    <h3 id="bypass-title">${t('users.bypass.title')}</h3>
    <p class="muted">${t('users.bypass.explain')}</p>
    ${failure && html`<div class="notice error" role="alert">${failure}</div>`}
    ${state === 'active' &&
    html`<p><${Badge} kind="warn" text=${t('users.bypass.active')} />
      ${t('users.bypass.activeUntil', { time: fmtDateTime(user.bypass_until) })}</p>
      ${user.bypass_reason && html`<p>${t('users.bypass.reason')}: ${user.bypass_reason}</p>`}`}
    ${state === 'requested' &&
    html`<p><${Badge} kind="info" text=${t('users.bypass.requested')} />
      ${t('users.bypass.requestedUntil', { time: fmtDateTime(user.bypass_requested_until) })}</p>
      ${user.bypass_reason && html`<p>${t('users.bypass.reason')}: ${user.bypass_reason}</p>`}
      ${mine && html`<p class="muted">${t('users.bypass.fourEyes')}</p>`}`}
    ${can &&
    html`<div class="row form-actions">
      ${state === 'requested' &&
      html`<button type="button" class="btn primary" disabled=${busy || mine}
        onClick=${() => run('approve', undefined, t('users.bypass.approved', { name: user.username }))}>
        ${t('users.bypass.approve')}</button>`}
      ${(state === 'active' || state === 'requested') &&
      html`<button type="button" class="btn" disabled=${busy}
        onClick=${() =>
          run('clear', undefined, t('users.bypass.cleared', { name: user.username })).then(() =>
            onChanged({ bypass_until: null, bypass_requested_until: null, bypass_reason: '', bypass_requested_by: 0 }),
          )}>
        ${t('users.bypass.clear')}</button>`}
    </div>`}
    ${can &&
    state !== 'active' &&
    html`<form class="users-bypass-form"
      onSubmit=${(e) => {
        e.preventDefault();
        run('request', { hours: Number(hours), reason: reason.trim() }, t('users.bypass.filed', { name: user.username }));
      }}>
      <${Select}
        label=${t('users.bypass.hours')}
        value=${hours}
        options=${['1', '2', '3', '4'].map((h) => ({ value: h, label: t('users.bypass.hoursN', { n: h }) }))}
        onChange=${setHours}
      />
      <${TextInput} label=${t('users.bypass.reason')} value=${reason} name="bypass-reason" maxlength="255"
        onInput=${setReason} />
      <button type="submit" class="btn" disabled=${busy || !reason.trim()}>
        ${state === 'requested' ? t('users.bypass.replace') : t('users.bypass.request')}
      </button>
    </form>`}
  </section>`;
}

function UserDetails({ session, id, listRow, actions, onEdit, onInvite }) {
  const [user, setUser] = useState(null);
  const [error, setError] = useState(null);
  // Bypass answers are shown at once; they give way to the list row once the list has reloaded.
  const [extra, setExtra] = useState({ row: null, data: {} });
  const load = useCallback(() => {
    setError(null);
    api.get(`/users/${id}`).then(setUser).catch(setError);
  }, [id]);
  useEffect(load, [load, listRow]);

  if (error) return html`<${ErrorState} message=${error.message} onRetry=${load} />`;
  if (!user) return html`<${Loading} />`;
  // The details answer has no bypass reason or requester; the list row has them.
  const u = { ...(listRow || {}), ...user, ...pickBypass(listRow), ...(extra.row === listRow ? extra.data : {}) };
  const r = rights(session, u);
  const locked = !!u.locked_until && Date.parse(u.locked_until) > Date.now();
  const facts = [
    ['username', u.username],
    ['display_name', u.display_name],
    ['login_name', u.login_name],
    ['employee_id', u.employee_id],
    ['email', u.email],
    ['phone', u.phone],
    ['role', roleLabel(u.role)],
    ['last_login_at', u.last_login_at ? fmtDateTime(u.last_login_at) : t('users.never')],
    ['created_at', fmtDateTime(u.created_at)],
  ];
  const reload = () => load();
  return html`<div class="users-details">
    <${StatusBadges} user=${u} />
    ${locked &&
    html`<p class="users-locked" role="status">
      <${Badge} kind="error" text=${t('users.state.locked')} />
      ${t('users.lockedUntil', { time: fmtDateTime(u.locked_until), n: fmtNumber(u.failed_count || 0) })}
    </p>`}
    <dl class="kv">
      ${facts.map(([k, v]) => html`<dt key=${`t${k}`}>${t(`users.field.${k}`)}</dt><dd key=${`d${k}`}>${v || '—'}</dd>`)}
      <dt>${t('users.field.push')}</dt>
      <dd>${u.push_registered ? t('users.yes') : t('users.no')}</dd>
    </dl>
    <div class="row form-actions">
      ${r.edit && html`<button type="button" class="btn" onClick=${() => onEdit(u)}>${t('users.action.edit')}</button>`}
      ${r.unlock && (locked || u.status !== 1) &&
      html`<button type="button" class="btn" onClick=${() => actions.unlock(u).then(reload)}>${t('users.action.unlock')}</button>`}
      ${r.invite && html`<button type="button" class="btn" onClick=${() => onInvite([u])}>${t('users.action.invite')}</button>`}
      ${r.reset && !!u.totp_enabled &&
      html`<button type="button" class="btn danger" onClick=${() => actions.reset(u).then(reload)}>${t('users.action.reset')}</button>`}
    </div>
    ${r.bypass &&
    html`<${BypassSection} session=${session} user=${u} onChanged=${(d) => {
      setExtra({ row: listRow, data: { ...(extra.row === listRow ? extra.data : {}), ...normaliseBypass(d) } });
      load();
    }} />`}
    <section class="users-section">
      <h3>${t('users.history.title')}</h3>
      <p class="muted">${t('users.history.explain')}</p>
      <${HistoryTable} username=${u.username} />
    </section>
  </div>`;
}

function pickBypass(row) {
  if (!row) return {};
  const out = {};
  for (const k of ['bypass_reason', 'bypass_requested_by', 'bypass_approved_by']) if (k in row) out[k] = row[k];
  return out;
}

// The bypass answers name the requester and approver without the "bypass_" prefix.
function normaliseBypass(d) {
  const out = { ...d };
  if ('requested_by' in d) out.bypass_requested_by = d.requested_by;
  if ('approved_by' in d) out.bypass_approved_by = d.approved_by;
  delete out.requested_by;
  delete out.approved_by;
  delete out.user_id;
  return out;
}

// ---------- CSV import ----------

// The user names of the enterprise, so that the preview can show which rows the server will
// skip. Large enterprises are not read whole: their existing names are reported by the server.
const EXISTING_LIMIT = 2000;
function useExistingNames(open) {
  const [names, setNames] = useState(null);
  useEffect(() => {
    if (!open) return undefined;
    let live = true;
    const size = 100;
    const page = (n) => api.get('/users', { page: n, page_size: size });
    page(1)
      .then(async (first) => {
        const total = first.total || 0;
        if (total > EXISTING_LIMIT) return null;
        const rest = [];
        for (let n = 2; n <= Math.ceil(total / size); n++) rest.push(page(n));
        const lists = [first, ...(await Promise.all(rest))];
        return new Set(lists.flatMap((d) => (d.list || []).map((u) => u.username)));
      })
      .then((set) => live && setNames(set))
      .catch(() => live && setNames(null));
    return () => {
      live = false;
    };
  }, [open]);
  return names;
}

function ImportDialog({ session, open, onClose, onDone }) {
  const [text, setText] = useState('');
  const [hasHeader, setHasHeader] = useState(true);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState(null);
  const [failure, setFailure] = useState('');
  const existing = useExistingNames(open);
  const preview = useMemo(
    () => (text ? previewImport(text, hasHeader, session.role, existing) : null),
    [text, hasHeader, session.role, existing],
  );
  const tooLarge = JSON.stringify(text).length > MAX_IMPORT_BYTES;

  const reset = () => {
    setText('');
    setResult(null);
    setFailure('');
  };
  const close = () => {
    reset();
    onClose();
  };
  const pick = async (e) => {
    const f = e.target.files && e.target.files[0];
    setResult(null);
    setFailure('');
    if (!f) return;
    setText(await f.text());
  };
  const send = async () => {
    setBusy(true);
    setFailure('');
    try {
      const r = await api.post('/users/import', { csv_content: text, has_header: hasHeader });
      setResult(r);
      onDone();
    } catch (err) {
      setFailure(err.message);
    } finally {
      setBusy(false);
    }
  };

  const canSend = preview && !preview.error && preview.ok > 0 && !tooLarge && !busy && !result;
  const footer = html`
    <button type="button" class="btn" onClick=${close}>${result ? t('users.close') : t('users.cancel')}</button>
    ${!result &&
    html`<button type="button" class="btn primary" disabled=${!canSend} onClick=${send}>
      ${t('users.import.send', { n: fmtNumber(preview?.ok || 0) })}
    </button>`}`;

  return html`<${Dialog} wide className="users-import-dialog" title=${t('users.import.title')} open=${open} onClose=${close} footer=${footer}>
    <div class="users-import">
      <p class="muted">${t('users.import.explain')}</p>
      <pre class="users-import-sample" aria-label=${t('users.import.sampleLabel')}>username,display_name,email,phone,role,password
alice,Alice Chen,alice@example.com,13800000000,user,Initial-Passw0rd</pre>
      <label class="users-file">
        <span>${t('users.import.file')}</span>
        <input type="file" accept=".csv,text/csv" onChange=${pick} disabled=${busy} />
      </label>
      <${Toggle} checked=${hasHeader} onChange=${setHasHeader}
        label=${t('users.import.hasHeader')} />
      ${tooLarge && html`<div class="notice error" role="alert">${t('users.import.tooLarge')}</div>`}
      ${preview?.error &&
      html`<div class="notice error" role="alert">
        ${t(`users.import.error.${preview.error.code}`, preview.error)}
      </div>`}
      ${preview && !preview.error && html`<${ImportPreview} preview=${preview} existing=${existing} />`}
      ${busy && html`<p class="muted" role="status" aria-busy="true">${t('users.import.sending')}</p>`}
      ${failure && html`<div class="notice error" role="alert">${failure}</div>`}
      ${result && html`<${ImportResult} result=${result} />`}
    </div>
  </${Dialog}>`;
}

function ImportPreview({ preview, existing }) {
  const columns = [
    { key: 'n', label: t('users.import.row') },
    { key: 'username', label: t('users.field.username') },
    { key: 'displayName', label: t('users.field.display_name') },
    { key: 'email', label: t('users.field.email') },
    { key: 'phone', label: t('users.field.phone') },
    {
      key: 'role',
      label: t('users.field.role'),
      render: (r) => (r.roleFixed ? html`<s>${r.role}</s> → ${roleLabel('user')}` : roleLabel(r.role || 'user')),
    },
    {
      key: 'hasPassword',
      label: t('users.import.password'),
      render: (r) => (r.hasPassword ? t('users.import.passwordGiven') : html`<span class="muted">${t('users.import.passwordNone')}</span>`),
    },
    {
      key: 'status',
      label: t('users.import.outcome'),
      render: (r) =>
        r.status === 'ok'
          ? html`<${Badge} kind=${r.roleFixed ? 'warn' : 'ok'}
              text=${r.roleFixed ? t('users.import.roleFixed') : t('users.import.willCreate')} />`
          : html`<${Badge} kind=${r.status === 'fail' ? 'error' : 'muted'} text=${t(`users.import.reason.${r.reason}`)} />`,
    },
  ];
  return html`<div class="users-import-preview">
    <p role="status">
      ${t('users.import.summary', {
        total: fmtNumber(preview.total),
        ok: fmtNumber(preview.ok),
        fail: fmtNumber(preview.fail),
        skip: fmtNumber(preview.skip),
      })}
    </p>
    ${!existing && html`<p class="muted">${t('users.import.existingNote')}</p>`}
    <${DataTable}
      columns=${columns}
      rows=${preview.rows}
      rowKey=${(r) => r.n}
      loading=${false}
      empty=${{ title: t('users.import.noRows'), text: t('users.import.noRowsText') }}
    />
  </div>`;
}

function ImportResult({ result }) {
  return html`<div class="users-import-result" role="status">
    <h3>${t('users.import.resultTitle')}</h3>
    <p>
      ${t('users.import.resultText', {
        total: fmtNumber(result.total || 0),
        success: fmtNumber(result.success || 0),
        failed: fmtNumber(result.failed || 0),
        skipped: fmtNumber(result.skipped || 0),
      })}
    </p>
    ${(result.errors || []).length > 0 &&
    html`<ul class="users-errors">${result.errors.map((e, i) => html`<li key=${i}>${e}</li>`)}</ul>`}
  </div>`;
}

// ---------- batch ----------

function BatchResult({ result, onClose }) {
  return html`<${Dialog}
    title=${t('users.batch.resultTitle')}
    open=${!!result}
    onClose=${onClose}
    footer=${html`<button type="button" class="btn primary" onClick=${onClose}>${t('users.close')}</button>`}
  >
    ${result &&
    html`<p role="status">
        ${t('users.batch.resultText', {
          action: t(`users.batch.action.${result.action}`),
          total: fmtNumber(result.total || 0),
          success: fmtNumber(result.success_count || 0),
          failed: fmtNumber(result.failed_count || 0),
        })}
      </p>
      ${(result.errors || []).length > 0 &&
      html`<ul class="users-errors">${result.errors.map((e, i) => html`<li key=${i}>${e}</li>`)}</ul>`}`}
  </${Dialog}>`;
}

// ---------- page ----------

export default function UsersPage({ session }) {
  const [keyword, setKeyword] = useState('');
  const [query, setQuery] = useState('');
  const [status, setStatus] = useState('');
  const [role, setRole] = useState('');
  const [selected, setSelected] = useState(new Set());
  const [panel, setPanel] = useState(null); // {mode: 'create'|'edit'|'details', user?}
  const [importing, setImporting] = useState(false);
  const [inviting, setInviting] = useState(null);
  const [batchResult, setBatchResult] = useState(null);

  // Typing fires one search after a short pause rather than one per key.
  useEffect(() => {
    const h = setTimeout(() => setQuery(keyword.trim()), 300);
    return () => clearTimeout(h);
  }, [keyword]);

  const paged = usePaged(
    ({ page, pageSize }) =>
      api
        .get('/users', { page, page_size: pageSize, keyword: query || undefined, status: status || undefined, role: role || undefined })
        .then((d) => ({ items: d.list || [], total: d.total || 0 })),
    [query, status, role],
  );
  const reload = paged.reload;
  useEffect(() => setSelected(new Set()), [query, status, role, paged.page]);
  useLive(['users.changed'], reload);
  const actions = useUserActions(reload);

  const isAdmin = session.can(ADMINS);
  const canBatch = session.can(HELPERS);
  const filtered = Boolean(query || status || role);

  const runBatch = async (action) => {
    const ids = [...selected];
    const n = ids.length;
    const dangerous = action === 'delete' || action === 'reset_mfa' || action === 'disable';
    if (dangerous) {
      const ok = await confirm({
        title: t(`users.batch.confirm.${action}Title`, { n }),
        message: t(`users.batch.confirm.${action}Text`, { n }),
        confirmLabel: t(`users.batch.action.${action}`),
        danger: true,
      });
      if (!ok) return;
    }
    try {
      const r = await api.post('/users/batch', { user_ids: ids, action });
      setBatchResult(r);
      setSelected(new Set());
    } catch (e) {
      toast(e.message, 'error');
    }
    reload();
  };

  const columns = [
    {
      key: 'username',
      label: t('users.col.user'),
      className: 'nowrap',
      render: (u) => html`<button type="button" class="btn link users-name"
          onClick=${() => setPanel({ mode: 'details', user: u })}
          aria-label=${t('users.openDetails', { name: u.username })}>
          <strong>${u.username}</strong>
        </button>
        ${u.display_name && html`<div class="muted">${u.display_name}</div>`}`,
    },
    {
      key: 'contact',
      label: t('users.col.contact'),
      render: (u) => html`${u.email && html`<div>${u.email}</div>`}${u.phone && html`<div class="muted">${u.phone}</div>`}`,
    },
    { key: 'role', label: t('users.col.role'), className: 'nowrap', render: (u) => roleLabel(u.role) },
    { key: 'status', label: t('users.col.status'), render: (u) => html`<${StatusBadges} user=${u} />` },
    {
      key: 'last_login_at',
      label: t('users.col.lastLogin'),
      render: (u) => (u.last_login_at ? fmtDateTime(u.last_login_at) : t('users.never')),
    },
    {
      key: 'actions',
      label: t('users.col.actions'),
      className: 'actions',
      render: (u) => {
        const r = rights(session, u);
        return html`<div class="row-actions">
          ${r.edit && html`<button type="button" class="btn small" onClick=${() => setPanel({ mode: 'edit', user: u })}
            aria-label=${t('users.editNamed', { name: u.username })}>${t('users.action.edit')}</button>`}
          <${RowMenu}
            label=${t('users.moreNamed', { name: u.username })}
            items=${[
              { label: t('users.action.details'), onClick: () => setPanel({ mode: 'details', user: u }) },
              r.toggle && u.status === 1 && { label: t('users.action.disable'), onClick: () => actions.disable(u) },
              r.toggle && u.status !== 1 && { label: t('users.action.enable'), onClick: () => actions.enable(u) },
              r.unlock && { label: t('users.action.unlock'), onClick: () => actions.unlock(u) },
              r.invite && { label: t('users.action.invite'), onClick: () => setInviting([u]) },
              r.bypass && { label: t('users.action.bypass'), onClick: () => setPanel({ mode: 'details', user: u }) },
              r.reset && !!u.totp_enabled && { label: t('users.action.reset'), danger: true, onClick: () => actions.reset(u) },
              r.remove && { label: t('users.action.delete'), danger: true, onClick: () => actions.remove(u) },
            ]}
          />
        </div>`;
      },
    },
  ];

  const current = panel?.user ? paged.rows.find((r) => r.id === panel.user.id) || panel.user : null;
  const panelTitle =
    panel?.mode === 'create'
      ? t('users.form.createTitle')
      : panel?.mode === 'edit'
        ? t('users.form.editTitle', { name: panel.user.username })
        : panel
          ? t('users.detailsTitle', { name: panel.user.username })
          : '';

  // Only users without an authenticator can be invited; bound ones are left out of the batch.
  const inviteSelected = () => {
    const chosen = paged.rows.filter((r) => selected.has(r.id) && !r.totp_enabled);
    if (chosen.length) setInviting(chosen);
    else toast(t('users.batch.noneToInvite'), 'info');
  };
  const batch = html`<span class="row" role="group" aria-label=${t('users.batch.label')}>
    <button type="button" class="btn small" onClick=${inviteSelected}>${t('users.batch.action.invite')}</button>
    ${isAdmin &&
    html`<button type="button" class="btn small" onClick=${() => runBatch('enable')}>${t('users.batch.action.enable')}</button>
      <button type="button" class="btn small" onClick=${() => runBatch('disable')}>${t('users.batch.action.disable')}</button>
      <button type="button" class="btn small" onClick=${() => runBatch('reset_mfa')}>${t('users.batch.action.reset_mfa')}</button>
      <button type="button" class="btn small danger" onClick=${() => runBatch('delete')}>${t('users.batch.action.delete')}</button>`}
    <button type="button" class="btn small ghost" onClick=${() => setSelected(new Set())}>${t('users.batch.clear')}</button>
  </span>`;

  return html`<section class="stack users">
    <${PageHeader}
      title=${t('users.title')}
      subtitle=${t('users.subtitle')}
      actions=${html`${isAdmin && html`<button type="button" class="btn" onClick=${() => setImporting(true)}>${t('users.import.open')}</button>`}
        ${isAdmin && html`<button type="button" class="btn primary" onClick=${() => setPanel({ mode: 'create' })}>${t('users.create')}</button>`}`}
    />
    <${FilterBar}>
      <${SearchInput} value=${keyword} onInput=${setKeyword} placeholder=${t('users.searchPlaceholder')} />
      <${FilterSelect}
        label=${t('users.filter.status')}
        value=${status}
        options=${[{ value: '', label: t('users.filter.all') }, ...STATUSES.map((x) => ({ value: x, label: t(`users.filter.${x}`) }))]}
        onChange=${setStatus}
      />
      <${FilterSelect}
        label=${t('users.filter.role')}
        value=${role}
        options=${[{ value: '', label: t('users.filter.all') }, ...ROLES.map((r) => ({ value: r, label: roleLabel(r) }))]}
        onChange=${setRole}
      />
    </${FilterBar}>
    <${DataTable}
      columns=${columns}
      rows=${paged.rows}
      rowKey=${(u) => u.id}
      loading=${paged.loading}
      error=${paged.error}
      onRetry=${reload}
      selectable=${canBatch}
      selected=${selected}
      onSelect=${setSelected}
      batch=${batch}
      pager=${pagerOf(paged)}
      empty=${filtered
        ? { title: t('users.emptyFiltered'), text: t('users.emptyFilteredText') }
        : {
            title: t('users.emptyTitle'),
            text: t('users.emptyText'),
            action: isAdmin
              ? html`<button type="button" class="btn primary" onClick=${() => setPanel({ mode: 'create' })}>${t('users.create')}</button>`
              : null,
          }}
    />

    <${SidePanel} title=${panelTitle} open=${!!panel} onClose=${() => setPanel(null)}>
      ${panel?.mode === 'create' &&
      html`<${UserForm} session=${session} onCancel=${() => setPanel(null)} onDone=${() => { setPanel(null); reload(); }} />`}
      ${panel?.mode === 'edit' &&
      html`<${UserForm} key=${panel.user.id} session=${session} user=${panel.user}
        onCancel=${() => setPanel(null)} onDone=${() => { setPanel(null); reload(); }} />`}
      ${panel?.mode === 'details' &&
      html`<${UserDetails} key=${panel.user.id} session=${session} id=${panel.user.id} listRow=${current}
        actions=${actions} onEdit=${(u) => setPanel({ mode: 'edit', user: u })} onInvite=${setInviting} />`}
    </${SidePanel}>
    ${isAdmin && html`<${ImportDialog} session=${session} open=${importing} onClose=${() => setImporting(false)} onDone=${reload} />`}
    <${InviteDialog} session=${session} users=${inviting} onClose=${() => setInviting(null)} onDone=${reload} />
    <${BatchResult} result=${batchResult} onClose=${() => setBatchResult(null)} />
  </section>`;
}
