import { html, useState, useEffect } from '../lib.js';
import { api } from '../api.js';
import { t, fmtDateTime, fmtNumber } from '../i18n.js';
import {
  PageHeader, Card, Stat, Badge, DataTable, Progress, Loading, ErrorState, toast,
} from '../ui/index.js';
import {
  useResource, useForm, TextField, CheckField, ChoiceField, FormGrid, Actions, RunButton, attempt, CheckList, errText,
  SecretCleared,
} from './kit-c.js';

// Steps of a connection test in the order the server runs them; a failure names its step by the
// prefix of the server's text.
const STEPS = [
  { key: 'connect', prefix: '连接 LDAP 服务器失败' },
  { key: 'starttls', prefix: 'LDAP StartTLS 失败' },
  { key: 'bind', prefix: 'LDAP 绑定认证失败' },
  { key: 'search', prefix: 'LDAP 搜索测试失败' },
];

const MODES = ['none', 'starttls', 'ldaps'];
const tlsMode = (f) => (MODES.includes(f.tls_mode) ? f.tls_mode : !f.use_tls ? 'none' : Number(f.port) === 636 ? 'ldaps' : 'starttls');

// The directory's own reason after the step's prefix (the whole text stays on the result line).
const causeAfter = (text, prefix) => {
  const rest = text.slice(text.indexOf(prefix) + prefix.length).replace(/^[:：]\s*/, '');
  return rest || text;
};

// The test result field by field: what was tried, and how far it got.
export function testRows(form, outcome) {
  const mode = tlsMode(form);
  const failedAt = outcome.ok
    ? -1
    : STEPS.findIndex((s) => outcome.detail.includes(s.prefix));
  const rows = [
    { key: 'server', name: t('ldap.test.server'), state: 'ok', detail: `${form.host}:${form.port}` },
    { key: 'tls', name: t('ldap.test.tls'), state: 'ok', detail: t('ldap.tls.' + mode) },
    { key: 'bindDn', name: t('ldap.test.bindDn'), state: 'ok', detail: form.bind_dn },
  ];
  STEPS.forEach((s, i) => {
    let state = 'ok';
    if (s.key === 'starttls' && mode !== 'starttls') state = 'skipped';
    else if (!outcome.ok && failedAt === -1) state = 'skipped';
    else if (!outcome.ok && i === failedAt) state = 'failed';
    else if (!outcome.ok && i > failedAt) state = 'skipped';
    rows.push({
      key: s.key,
      name: t('ldap.test.step.' + s.key),
      state,
      detail: state === 'failed' ? causeAfter(outcome.detail, s.prefix) : '',
    });
  });
  rows.push({
    key: 'result',
    name: t('ldap.test.result'),
    state: outcome.ok ? 'ok' : 'failed',
    detail: outcome.detail,
  });
  return rows;
}

function ConfigCard({ initial, onSaved }) {
  const [form, set, setForm] = useForm({ ...initial, bind_password: '' });
  const [test, setTest] = useState(null);
  const [cleared, setCleared] = useState(false);
  useEffect(() => setForm({ ...initial, bind_password: '' }), [initial]);

  const save = async () => {
    const mode = tlsMode(form);
    const body = {
      enabled: !!form.enabled, host: form.host.trim(), port: Number(form.port) || 0,
      tls_mode: mode, use_tls: mode !== 'none', skip_verify: !!form.skip_verify,
      base_dn: form.base_dn, bind_dn: form.bind_dn, bind_password: form.bind_password,
      user_filter: form.user_filter, username_attr: form.username_attr, email_attr: form.email_attr,
      phone_attr: form.phone_attr, sync_enabled: !!form.sync_enabled,
      sync_interval: Number(form.sync_interval) || 0,
    };
    const r = await attempt(() => api.post('/ldap/config', body), t('ldap.saved'));
    if (!r) return;
    setCleared(!!r.secret_cleared);
    onSaved();
  };
  const runTest = async () => {
    const snapshot = { ...form };
    try {
      const mode = tlsMode(form);
      const r = await api.post('/ldap/test', {
        host: form.host.trim(),
        port: Number(form.port) || 0,
        tls_mode: mode,
        use_tls: mode !== 'none',
        bind_dn: form.bind_dn,
        bind_password: form.bind_password,
      });
      setTest({ form: snapshot, outcome: { ok: true, detail: (r && r.message) || t('ldap.test.ok') } });
    } catch (e) {
      setTest({ form: snapshot, outcome: { ok: false, detail: errText(e) } });
    }
  };

  return html`<${Card} title=${t('ldap.config.title')}>
    <form class="kc-form" onSubmit=${(e) => e.preventDefault()} aria-label=${t('ldap.config.title')}>
      <${FormGrid}>
        <${CheckField} name="enabled" label=${t('ldap.field.enabled')} checked=${form.enabled} onChange=${set('enabled')} />
        <${TextField} name="host" label=${t('ldap.field.host')} value=${form.host} onChange=${set('host')} placeholder="ldap.example.com" />
        <${TextField} name="port" type="number" label=${t('ldap.field.port')} value=${form.port} onChange=${set('port')} />
        <${ChoiceField} name="tls_mode" label=${t('ldap.field.tlsMode')} value=${tlsMode(form)} onChange=${set('tls_mode')}
          options=${MODES.map((m) => ({ value: m, label: t('ldap.tls.' + m) }))} />
        <${CheckField} name="skip_verify" label=${t('ldap.field.skipVerify')} hint=${t('ldap.field.skipVerifyHint')} checked=${form.skip_verify} onChange=${set('skip_verify')} />
        <${TextField} name="base_dn" label=${t('ldap.field.baseDn')} value=${form.base_dn} onChange=${set('base_dn')} placeholder="dc=example,dc=com" />
        <${TextField} name="bind_dn" label=${t('ldap.field.bindDn')} value=${form.bind_dn} onChange=${set('bind_dn')} placeholder="cn=reader,dc=example,dc=com" />
        <${TextField} name="bind_password" type="password" autocomplete="new-password" label=${t('ldap.field.bindPassword')}
          hint=${t('ldap.field.bindPasswordHint')} value=${form.bind_password} onChange=${set('bind_password')} />
        <${TextField} name="user_filter" label=${t('ldap.field.userFilter')} value=${form.user_filter} onChange=${set('user_filter')} />
        <${TextField} name="username_attr" label=${t('ldap.field.usernameAttr')} value=${form.username_attr} onChange=${set('username_attr')} />
        <${TextField} name="email_attr" label=${t('ldap.field.emailAttr')} value=${form.email_attr} onChange=${set('email_attr')} />
        <${TextField} name="phone_attr" label=${t('ldap.field.phoneAttr')} value=${form.phone_attr} onChange=${set('phone_attr')} />
        <${CheckField} name="sync_enabled" label=${t('ldap.field.syncEnabled')} checked=${form.sync_enabled} onChange=${set('sync_enabled')} />
        <${TextField} name="sync_interval" type="number" label=${t('ldap.field.syncInterval')} value=${form.sync_interval} onChange=${set('sync_interval')} />
      <//>
      <${SecretCleared} show=${cleared} />
      <${Actions}>
        <${RunButton} name="test" kind="secondary" label=${t('ldap.action.test')} onRun=${runTest} />
        <${RunButton} name="save" label=${t('ldap.action.save')} onRun=${save} />
      <//>
    </form>
    ${test
      ? html`<section class="kc-result" aria-live="polite" data-testid="ldap-test-result">
          <h3>${t('ldap.test.title')}</h3>
          <${CheckList} label=${t('ldap.test.title')} items=${testRows(test.form, test.outcome)} />
        </section>`
      : null}
  <//>`;
}

// Runs a synchronisation and follows its progress from the status endpoint while it runs.
function SyncCard({ configured }) {
  const status = useResource(() => api.get('/ldap/sync/status'), []);
  const [last, setLast] = useState(null);
  const [syncing, setSyncing] = useState(false);
  const running = status.data && status.data.running;

  // A run started elsewhere (the schedule, another console) is followed too.
  useEffect(() => {
    if (!running || syncing) return undefined;
    const id = setTimeout(() => status.reload(), 1000);
    return () => clearTimeout(id);
  }, [status.data, syncing]);

  const sync = async () => {
    setSyncing(true);
    const follow = setInterval(() => status.reload(), 1000);
    try {
      const r = await api.post('/ldap/sync');
      setLast({ ok: true, ...r });
      toast(t('ldap.sync.done'));
    } catch (e) {
      setLast({ ok: false, message: errText(e) });
      toast(errText(e), 'error');
    } finally {
      clearInterval(follow);
      setSyncing(false);
      status.reload();
    }
  };

  const s = status.data;
  const cur = s && s.current;
  return html`<${Card} title=${t('ldap.sync.title')}
    actions=${html`<${RunButton} name="sync" label=${t('ldap.action.sync')} onRun=${sync} disabled=${!configured || running} />`}>
    ${status.error && !s ? html`<${ErrorState} message=${errText(status.error)} onRetry=${status.reload} />` : null}
    ${!s && !status.error ? html`<${Loading} />` : null}
    ${s
      ? html`<div class="kc-stats">
          <${Stat} label=${t('ldap.sync.schedule')} value=${s.enabled ? t('ldap.sync.on') : t('ldap.sync.off')} />
          <${Stat} label=${t('ldap.sync.last')} value=${s.last_sync_at ? fmtDateTime(s.last_sync_at) : t('ldap.sync.never')} />
          <${Stat} label=${t('ldap.sync.next')} value=${s.next_sync_at ? fmtDateTime(s.next_sync_at) : '—'} />
          <${Stat} label=${t('ldap.sync.total')} value=${fmtNumber(s.total_users || 0)} />
          <${Stat} label=${t('ldap.sync.synced')} value=${fmtNumber(s.synced_users || 0)} />
          <${Stat} label=${t('ldap.sync.failed')} value=${fmtNumber(s.failed_users || 0)} />
        </div>
        ${s.message ? html`<p class="kc-muted">${s.message}</p>` : null}`
      : null}
    ${running && cur
      ? html`<div class="kc-progress" aria-live="polite">
          <${Progress} value=${cur.processed} max=${cur.total || 1}
            label=${t('ldap.sync.progress', { done: fmtNumber(cur.processed), total: fmtNumber(cur.total) })} />
        </div>`
      : null}
    ${last
      ? html`<div class="kc-outcome" role="status">
          <${Badge} kind=${last.ok ? (last.failed_users ? 'warn' : 'ok') : 'error'}
            text=${last.ok ? t('ldap.sync.done') : t('ldap.sync.error')} />
          <span class="kc-detail">${last.message}</span>
          ${last.ok
            ? html`<span class="kc-muted">${t('ldap.sync.summary', {
                created: fmtNumber(last.created_users || 0),
                updated: fmtNumber(last.updated_users || 0),
                failed: fmtNumber(last.failed_users || 0),
              })}</span>`
            : null}
        </div>`
      : null}
    ${!configured ? html`<p class="kc-muted">${t('ldap.sync.needConfig')}</p>` : null}
  <//>`;
}

// Directory preview: asks the directory only when the administrator requests it.
function PreviewCard({ configured }) {
  const [filter, setFilter] = useState('');
  const [state, setState] = useState({ rows: null, loading: false, error: null });
  const load = async () => {
    setState({ rows: null, loading: true, error: null });
    try {
      const r = await api.get('/ldap/users', { filter, limit: 50 });
      setState({ rows: r.users || [], loading: false, error: null });
    } catch (e) {
      setState({ rows: null, loading: false, error: errText(e) });
    }
  };
  const columns = [
    { key: 'username', label: t('ldap.preview.username') },
    { key: 'display_name', label: t('ldap.preview.displayName') },
    { key: 'email', label: t('ldap.preview.email') },
    { key: 'phone', label: t('ldap.preview.phone') },
    { key: 'dn', label: t('ldap.preview.dn'), className: 'kc-mono kc-wrap' },
  ];
  return html`<${Card} title=${t('ldap.preview.title')}>
    <div class="kc-inline">
      <${TextField} name="filter" label=${t('ldap.preview.filter')} value=${filter} onChange=${setFilter}
        placeholder="(objectClass=person)" />
      <${RunButton} name="preview" kind="secondary" label=${t('ldap.action.preview')} onRun=${load} disabled=${!configured} />
    </div>
    ${state.rows || state.loading || state.error
      ? html`<${DataTable} columns=${columns} rows=${state.rows || []} rowKey=${(r) => r.dn}
          loading=${state.loading} error=${state.error} onRetry=${load}
          empty=${{ title: t('ldap.preview.emptyTitle'), text: t('ldap.preview.emptyText') }} />`
      : html`<p class="kc-muted">${configured ? t('ldap.preview.hint') : t('ldap.sync.needConfig')}</p>`}
  <//>`;
}

export default function LdapPage() {
  const cfg = useResource(() => api.get('/ldap/config'), []);
  const configured = !!(cfg.data && cfg.data.id);
  return html`<div class="page kc-page">
    <${PageHeader} title=${t('ldap.title')} subtitle=${t('ldap.subtitle')} />
    ${cfg.error && !cfg.data ? html`<${ErrorState} message=${errText(cfg.error)} onRetry=${cfg.reload} />` : null}
    ${!cfg.data && !cfg.error ? html`<${Loading} />` : null}
    ${cfg.data
      ? html`<${ConfigCard} initial=${cfg.data} onSaved=${cfg.reload} />
          <${SyncCard} configured=${configured} />
          <${PreviewCard} configured=${configured} />`
      : null}
  </div>`;
}
