import { html, useState, useEffect } from '../lib.js';
import { api } from '../api.js';
import { t, fmtDateTime, fmtNumber } from '../i18n.js';
import {
  PageHeader, Card, Stat, Badge, DataTable, Tabs, Dialog, FilterBar, SearchInput, FilterSelect,
  ErrorState, Loading, confirm, toast, usePaged,
} from '../ui/index.js';
import {
  useResource, useForm, TextField, CheckField, FormGrid, Actions, RunButton, attempt, CheckList, errText, pagerOf,
} from './kit-c.js';

const SECRET_MASK = '********';
const statusKind = { running: 'ok', stopped: 'muted', error: 'error' };
const CHECK_STATE = { ok: 'ok', warning: 'warn', error: 'failed' };

function StatsRow({ stats }) {
  if (stats.error && !stats.data) {
    return html`<${ErrorState} message=${errText(stats.error)} onRetry=${stats.reload} />`;
  }
  const s = stats.data;
  if (!s) return html`<${Loading} />`;
  return html`<div class="kc-stats" aria-label=${t('radius.stats.title')}>
    <div class="kc-stat-badge">
      <span class="kc-muted">${t('radius.stats.status')}</span>
      <${Badge} kind=${statusKind[s.status] || 'muted'} text=${t('radius.status.' + s.status)} />
      ${s.runtime && s.runtime.last_error
        ? html`<p class="kc-error" role="alert">${t('radius.stats.listenFailed', { reason: s.runtime.last_error })}</p>`
        : null}
    </div>
    <${Stat} label=${t('radius.stats.requests')} value=${fmtNumber(s.auth_requests_today)} />
    <${Stat} label=${t('radius.stats.success')} value=${fmtNumber(s.auth_success)} />
    <${Stat} label=${t('radius.stats.failures')} value=${fmtNumber(s.auth_failures)} />
    <${Stat} label=${t('radius.stats.active')} value=${fmtNumber(s.active_sessions)} />
    <${Stat} label=${t('radius.stats.ports')} value=${`${s.config.auth_port} / ${s.config.acct_port}`}
      hint=${s.config.radsec_enabled ? t('radius.stats.radsecOn', { port: s.config.radsec_port }) : t('radius.stats.radsecOff')} />
  </div>`;
}

const emptyClient = { name: '', ip_address: '', secret: '', use_radsec: false, status: true,
  require_message_authenticator: false };

function ClientDialog({ client, onClose, onSaved }) {
  const editing = !!(client && client.id);
  const [form, set] = useForm(
    editing
      ? { name: client.name, ip_address: client.ip_address, secret: '', use_radsec: client.use_radsec === 1,
          status: client.status === 1, require_message_authenticator: !!client.require_message_authenticator }
      : emptyClient,
  );
  const [error, setError] = useState('');
  const submit = async () => {
    const body = {
      name: form.name.trim(),
      ip_address: form.ip_address.trim(),
      secret: form.secret,
      use_radsec: form.use_radsec ? 1 : 0,
      status: form.status ? 1 : 0,
      require_message_authenticator: form.require_message_authenticator,
    };
    try {
      if (editing) await api.put(`/radius/clients/${client.id}`, body);
      else await api.post('/radius/clients', body);
      toast(editing ? t('radius.client.updated', { name: body.name || client.name }) : t('radius.client.created', { name: body.name }));
      onSaved();
    } catch (e) {
      setError(errText(e));
    }
  };
  return html`<${Dialog} open=${true} onClose=${onClose}
    title=${editing ? t('radius.client.editTitle', { name: client.name }) : t('radius.client.newTitle')}
    footer=${html`<button type="button" class="btn" onClick=${onClose}>${t('radius.action.cancel')}</button>
      <${RunButton} name="save-client" label=${t('radius.action.save')} onRun=${submit} />`}>
    <form class="kc-form" onSubmit=${(e) => e.preventDefault()}>
      <${FormGrid}>
        <${TextField} name="name" label=${t('radius.client.name')} value=${form.name} onChange=${set('name')} required=${true} />
        <${TextField} name="ip_address" label=${t('radius.client.ip')} value=${form.ip_address} onChange=${set('ip_address')}
          hint=${t('radius.client.ipHint')} required=${true} />
        <${TextField} name="secret" type="password" autocomplete="new-password" label=${t('radius.client.secret')}
          value=${form.secret} onChange=${set('secret')}
          hint=${editing ? t('radius.client.secretKeep') : t('radius.client.secretHint')} />
        <${CheckField} name="use_radsec" label=${t('radius.client.radsec')} checked=${form.use_radsec} onChange=${set('use_radsec')} />
        <${CheckField} name="status" label=${t('radius.client.enabled')} checked=${form.status} onChange=${set('status')} />
        <${CheckField} name="require_message_authenticator" label=${t('radius.client.requireMA')}
          checked=${form.require_message_authenticator} onChange=${set('require_message_authenticator')} />
      <//>
      <div class="kc-note" data-note="radius-send">
        <p>${t('radius.client.sendTitle')}</p>
        <ul>
          <li>${t('radius.client.sendPassword')}</li>
          <li>${t('radius.client.sendCode')}</li>
          <li>${t('radius.client.sendNoPassword')}</li>
        </ul>
      </div>
      ${error ? html`<p class="kc-error" role="alert">${error}</p>` : null}
    </form>
  <//>`;
}

function TestDialog({ result, onClose }) {
  return html`<${Dialog} open=${true} onClose=${onClose} title=${result.title}
    footer=${html`<button type="button" class="btn primary" onClick=${onClose}>${t('radius.action.close')}</button>`}>
    ${result.error
      ? html`<p class="kc-error" role="alert">${result.error}</p>`
      : html`<p>${result.message}</p>
          <${CheckList} label=${result.title}
            items=${(result.checks || []).map((c) => ({ name: c.name, state: CHECK_STATE[c.status] || 'failed', detail: c.detail }))} />`}
  <//>`;
}

function ClientsTab({ onChanged, onTest }) {
  const [editing, setEditing] = useState(null);
  const list = usePaged(
    ({ page, pageSize }) =>
      api.get('/radius/clients', { page, page_size: pageSize }).then((d) => ({ items: d.clients || [], total: d.total })),
    [],
  );
  const changed = () => {
    setEditing(null);
    list.reload();
    onChanged();
  };
  const remove = async (c) => {
    const ok = await confirm({
      title: t('radius.client.deleteTitle'),
      message: t('radius.client.deleteMessage', { name: c.name, ip: c.ip_address }),
      confirmLabel: t('radius.action.delete'),
      danger: true,
    });
    if (!ok) return;
    if (await attempt(() => api.del(`/radius/clients/${c.id}`), t('radius.client.deleted', { name: c.name }))) changed();
  };
  const columns = [
    { key: 'name', label: t('radius.client.name') },
    { key: 'ip_address', label: t('radius.client.ip'), className: 'kc-mono' },
    { key: 'secret', label: t('radius.client.secret'), render: () => html`<span class="kc-mono" aria-label=${t('radius.client.secretMasked')}>••••••••</span>` },
    { key: 'use_radsec', label: t('radius.client.transport'), render: (c) => (c.use_radsec === 1 ? 'RadSec' : 'RADIUS/UDP') },
    { key: 'status', label: t('radius.client.status'),
      render: (c) => html`<${Badge} kind=${c.status === 1 ? 'ok' : 'muted'} text=${c.status === 1 ? t('radius.client.on') : t('radius.client.off')} />` },
    { key: 'created_at', label: t('radius.client.created_at'), render: (c) => fmtDateTime(c.created_at) },
    { key: 'actions', label: t('radius.client.actions'), className: 'kc-actions-col',
      render: (c) => html`<div class="kc-row-actions">
        <button type="button" class="btn small" onClick=${() => onTest(c)} aria-label=${t('radius.action.testNamed', { name: c.name })}>${t('radius.action.test')}</button>
        <button type="button" class="btn small" onClick=${() => setEditing(c)} aria-label=${t('radius.action.editNamed', { name: c.name })}>${t('radius.action.edit')}</button>
        <button type="button" class="btn small danger" onClick=${() => remove(c)} aria-label=${t('radius.action.deleteNamed', { name: c.name })}>${t('radius.action.delete')}</button>
      </div>` },
  ];
  return html`<section aria-label=${t('radius.tab.clients')}>
    <div class="kc-toolbar">
      <button type="button" class="btn primary" name="new-client" onClick=${() => setEditing({})}>${t('radius.action.newClient')}</button>
    </div>
    <${DataTable} columns=${columns} rows=${list.rows} rowKey=${(r) => r.id} loading=${list.loading} pager=${pagerOf(list)}
      error=${list.error && errText(list.error)} onRetry=${list.reload}
      empty=${{ title: t('radius.client.emptyTitle'), text: t('radius.client.emptyText'),
        action: html`<button type="button" class="btn primary" onClick=${() => setEditing({})}>${t('radius.action.newClient')}</button>` }} />
    ${editing ? html`<${ClientDialog} client=${editing} onClose=${() => setEditing(null)} onSaved=${changed} />` : null}
  </section>`;
}

const sessionStatuses = ['start', 'interim', 'stop'];

function SessionsTab() {
  const [filter, setFilter] = useState({ username: '', status: '', client_ip: '' });
  const setF = (k) => (v) => setFilter((f) => ({ ...f, [k]: v }));
  const list = usePaged(
    ({ page, pageSize }) =>
      api.get('/radius/sessions', { page, page_size: pageSize, ...filter }).then((d) => ({ items: d.list || [], total: d.total })),
    [filter.username, filter.status, filter.client_ip],
  );
  const exportCsv = async () => {
    await attempt(() => api.download('/radius/sessions/export', { username: filter.username, status: filter.status }));
  };
  const columns = [
    { key: 'username', label: t('radius.session.username') },
    { key: 'session_id', label: t('radius.session.sessionId'), className: 'kc-mono' },
    { key: 'client_ip', label: t('radius.session.clientIp'), className: 'kc-mono' },
    { key: 'nas', label: t('radius.session.nas'), render: (s) => s.nas_identifier || s.nas_ip_address },
    { key: 'status', label: t('radius.session.status'),
      render: (s) => html`<${Badge} kind=${s.status === 'stop' ? 'muted' : 'ok'} text=${t('radius.session.state.' + s.status)} />` },
    { key: 'session_time_sec', label: t('radius.session.duration'), render: (s) => fmtNumber(s.session_time_sec) },
    { key: 'octets', label: t('radius.session.octets'), render: (s) => `${fmtNumber(s.input_octets)} / ${fmtNumber(s.output_octets)}` },
    { key: 'started_at', label: t('radius.session.started'), render: (s) => (s.started_at ? fmtDateTime(s.started_at) : '—') },
    { key: 'updated_at', label: t('radius.session.updated'), render: (s) => fmtDateTime(s.updated_at) },
  ];
  return html`<section aria-label=${t('radius.tab.sessions')}>
    <${FilterBar}>
      <${SearchInput} label=${t('radius.session.username')} value=${filter.username} onInput=${setF('username')} placeholder=${t('radius.session.searchUser')} />
      <${SearchInput} label=${t('radius.session.clientIp')} value=${filter.client_ip} onInput=${setF('client_ip')} placeholder=${t('radius.session.searchIp')} />
      <${FilterSelect} label=${t('radius.session.status')} value=${filter.status} onChange=${setF('status')}
        options=${[{ value: '', label: t('radius.session.allStatuses') },
          ...sessionStatuses.map((s) => ({ value: s, label: t('radius.session.state.' + s) }))]} />
      <button type="button" class="btn" name="export" onClick=${exportCsv}>${t('radius.action.export')}</button>
    <//>
    <${DataTable} columns=${columns} rows=${list.rows} rowKey=${(r) => r.id} loading=${list.loading} pager=${pagerOf(list)}
      error=${list.error && errText(list.error)} onRetry=${list.reload}
      empty=${{ title: t('radius.session.emptyTitle'), text: t('radius.session.emptyText') }} />
  </section>`;
}

function ConfigTab({ onSaved }) {
  const cfg = useResource(() => api.get('/radius/config'), []);
  const [form, set, setForm] = useForm(null);
  useEffect(() => cfg.data && setForm(cfg.data), [cfg.data]);
  if (cfg.error && !cfg.data) return html`<${ErrorState} message=${errText(cfg.error)} onRetry=${cfg.reload} />`;
  if (!form) return html`<${Loading} />`;
  const save = async () => {
    const saved = await attempt(() => api.post('/radius/config', {
      auth_port: Number(form.auth_port) || 0,
      acct_port: Number(form.acct_port) || 0,
      radsec_port: Number(form.radsec_port) || 0,
      radsec_enabled: !!form.radsec_enabled,
      enabled: !!form.enabled,
      default_secret: form.default_secret,
    }), t('radius.config.saved'));
    if (saved === undefined) return;
    cfg.setData(saved);
    onSaved();
  };
  return html`<${Card} title=${t('radius.tab.config')}>
    <form class="kc-form" onSubmit=${(e) => e.preventDefault()} aria-label=${t('radius.tab.config')}>
      <${FormGrid}>
        <${CheckField} name="enabled" label=${t('radius.config.enabled')} checked=${form.enabled} onChange=${set('enabled')} />
        <${TextField} name="auth_port" type="number" label=${t('radius.config.authPort')} value=${form.auth_port} onChange=${set('auth_port')} />
        <${TextField} name="acct_port" type="number" label=${t('radius.config.acctPort')} value=${form.acct_port} onChange=${set('acct_port')} />
        <${TextField} name="default_secret" type="password" autocomplete="new-password" label=${t('radius.config.defaultSecret')}
          value=${form.default_secret} onChange=${set('default_secret')}
          hint=${form.default_secret === SECRET_MASK ? t('radius.config.secretKept') : t('radius.config.secretHint')} />
        <${CheckField} name="radsec_enabled" label=${t('radius.config.radsec')} checked=${form.radsec_enabled} onChange=${set('radsec_enabled')} />
        <${TextField} name="radsec_port" type="number" label=${t('radius.config.radsecPort')} value=${form.radsec_port} onChange=${set('radsec_port')} />
      <//>
      <${Actions}><${RunButton} name="save-config" label=${t('radius.action.save')} onRun=${save} /><//>
    </form>
  <//>`;
}

export default function RadiusPage({ session }) {
  // The service's ports and default secret serve every enterprise: an admin of another
  // enterprise manages its clients only.
  const configurer = !!session && session.installationAdmin;
  const [tab, setTab] = useState('clients');
  const [test, setTest] = useState(null);
  const stats = useResource(() => api.get('/radius/stats'), []);
  const runCheck = async () => {
    const title = t('radius.check.title');
    try {
      const r = await api.post('/radius/test');
      setTest({ title, message: r.message, checks: r.checks });
    } catch (e) {
      setTest({ title, error: errText(e) });
    }
  };
  const testClient = async (c) => {
    const title = t('radius.client.testTitle', { name: c.name });
    try {
      const r = await api.post(`/radius/clients/${c.id}/test`);
      setTest({ title, message: r.message, checks: r.checks });
    } catch (e) {
      setTest({ title, error: errText(e) });
    }
  };
  return html`<div class="page kc-page">
    <${PageHeader} title=${t('radius.title')} subtitle=${t('radius.subtitle')}
      actions=${html`<${RunButton} name="check" kind="secondary" label=${t('radius.action.check')} onRun=${runCheck} />`} />
    <${StatsRow} stats=${stats} />
    <${Tabs} tabs=${[
      { id: 'clients', label: t('radius.tab.clients') },
      { id: 'sessions', label: t('radius.tab.sessions') },
      ...(configurer ? [{ id: 'config', label: t('radius.tab.config') }] : []),
    ]} active=${tab} onChange=${setTab} />
    ${tab === 'clients' ? html`<${ClientsTab} onChanged=${stats.reload} onTest=${testClient} />` : null}
    ${tab === 'sessions' ? html`<${SessionsTab} />` : null}
    ${tab === 'config' && configurer ? html`<${ConfigTab} onSaved=${stats.reload} />` : null}
    ${test ? html`<${TestDialog} result=${test} onClose=${() => setTest(null)} />` : null}
  </div>`;
}
