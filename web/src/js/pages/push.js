import { html, useState, useEffect } from '../lib.js';
import { api } from '../api.js';
import { t, fmtDateTime } from '../i18n.js';
import {
  PageHeader, Card, Badge, DataTable, Tabs, Dialog, FilterBar, SearchInput, FilterSelect,
  Loading, ErrorState, confirm, usePaged, useLive, LiveIndicator,
} from '../ui/index.js';
import {
  useResource, useForm, TextField, AreaField, CheckField, ChoiceField, FormGrid, Actions,
  RunButton, attempt, errText, pagerOf,
} from './kit-c.js';

const STATUSES = ['pending', 'approved', 'rejected', 'expired'];
const statusKind = { pending: 'info', approved: 'ok', rejected: 'error', expired: 'muted' };
const PLATFORMS = ['ios', 'android'];
const DECIDERS = ['super_admin', 'admin', 'helpdesk'];
const CONFIGURERS = ['super_admin', 'admin'];

const can = (session, roles) =>
  session && (typeof session.can === 'function' ? session.can(roles) : roles.includes(session.role));

function NewChallengeDialog({ onClose, onCreated }) {
  const [form, set] = useForm({ username: '', reason: '', expires_in: 120 });
  const [made, setMade] = useState(null);
  const [error, setError] = useState('');
  const submit = async () => {
    setError('');
    try {
      const r = await api.post('/push/challenges', {
        username: form.username.trim(),
        reason: form.reason,
        expires_in: Number(form.expires_in) || 0,
      });
      setMade(r);
      onCreated();
    } catch (e) {
      setError(errText(e));
    }
  };
  return html`<${Dialog} open=${true} onClose=${onClose} title=${t('push.create.title')}
    footer=${made
      ? html`<button type="button" class="btn primary" onClick=${onClose}>${t('push.action.close')}</button>`
      : html`<button type="button" class="btn" onClick=${onClose}>${t('push.action.cancel')}</button>
          <${RunButton} name="send-challenge" label=${t('push.action.send')} onRun=${submit} />`}>
    ${made
      ? html`<div class="kc-outcome kc-ok" role="status">
          <p>${t('push.create.sent', { user: form.username })}</p>
          <p>${t('push.create.passcode')}: <strong class="kc-mono kc-big">${made.passcode}</strong></p>
          <p class="kc-muted">${t('push.create.expires', { at: fmtDateTime(made.expires_at) })}</p>
        </div>`
      : html`<form class="kc-form" onSubmit=${(e) => e.preventDefault()}>
          <${FormGrid}>
            <${TextField} name="username" label=${t('push.create.username')} value=${form.username} onChange=${set('username')} required=${true} />
            <${TextField} name="expires_in" type="number" label=${t('push.create.expiresIn')} value=${form.expires_in}
              onChange=${set('expires_in')} hint=${t('push.create.expiresHint')} />
            <${TextField} name="reason" label=${t('push.create.reason')} value=${form.reason} onChange=${set('reason')} wide=${true} />
          <//>
          ${error ? html`<p class="kc-error" role="alert">${error}</p>` : null}
        </form>`}
  <//>`;
}

function ChallengesTab({ session }) {
  const [status, setStatus] = useState('');
  const [creating, setCreating] = useState(false);
  const list = usePaged(
    ({ page, pageSize }) =>
      api.get('/push/challenges', { page, page_size: pageSize, status }).then((d) => ({ items: d.list || [], total: d.total })),
    [status],
  );
  useLive(['challenge.updated', 'push.changed', 'users.changed'], () => list.reload());
  const decider = can(session, DECIDERS);
  const decide = async (c, decision) => {
    const ok = await confirm({
      title: t('push.decide.' + decision + 'Title'),
      message: t('push.decide.message', { user: c.username, passcode: c.passcode }),
      confirmLabel: t('push.action.' + decision),
      danger: decision === 'reject',
    });
    if (!ok) return;
    if (await attempt(() => api.post(`/push/challenges/${encodeURIComponent(c.id)}/${decision}`), t('push.decide.' + decision + 'Done', { user: c.username }))) list.reload();
  };
  const columns = [
    { key: 'username', label: t('push.challenge.user') },
    { key: 'status', label: t('push.challenge.status'),
      render: (c) => html`<${Badge} kind=${statusKind[c.status] || 'muted'} text=${STATUSES.includes(c.status) ? t('push.status.' + c.status) : c.status} />` },
    { key: 'passcode', label: t('push.challenge.passcode'), className: 'kc-mono' },
    { key: 'reason', label: t('push.challenge.reason') },
    { key: 'client_ip', label: t('push.challenge.clientIp'), className: 'kc-mono' },
    { key: 'location', label: t('push.challenge.location'),
      render: (c) => (c.location ? c.location.address || c.location.country_code || '' : '') },
    { key: 'requested_at', label: t('push.challenge.requested'), render: (c) => fmtDateTime(c.requested_at) },
    { key: 'expires_at', label: t('push.challenge.expires'), render: (c) => fmtDateTime(c.expires_at) },
    { key: 'decided_at', label: t('push.challenge.decided'), render: (c) => (c.decided_at ? fmtDateTime(c.decided_at) : '—') },
  ];
  if (decider) {
    columns.push({ key: 'actions', label: t('push.challenge.actions'), className: 'kc-actions-col',
      render: (c) => (c.status === 'pending' && c.phone_only
        ? html`<span class="muted">${t('push.action.phoneOnly')}</span>`
        : c.status === 'pending'
        ? html`<div class="kc-row-actions">
            <button type="button" class="btn small" onClick=${() => decide(c, 'approve')}
              aria-label=${t('push.action.approveNamed', { user: c.username })}>${t('push.action.approve')}</button>
            <button type="button" class="btn small danger" onClick=${() => decide(c, 'reject')}
              aria-label=${t('push.action.rejectNamed', { user: c.username })}>${t('push.action.reject')}</button>
          </div>`
        : null) });
  }
  return html`<section aria-label=${t('push.tab.challenges')}>
    <${FilterBar}>
      <${FilterSelect} label=${t('push.challenge.status')} value=${status} onChange=${setStatus}
        options=${[{ value: '', label: t('push.status.all') }, ...STATUSES.map((s) => ({ value: s, label: t('push.status.' + s) }))]} />
      <${LiveIndicator} />
      ${decider
        ? html`<button type="button" class="btn primary" name="new-challenge" onClick=${() => setCreating(true)}>${t('push.action.new')}</button>`
        : null}
    <//>
    <${DataTable} columns=${columns} rows=${list.rows} rowKey=${(r) => r.id} loading=${list.loading} pager=${pagerOf(list)}
      error=${list.error && errText(list.error)} onRetry=${list.reload}
      empty=${{ title: t('push.challenge.emptyTitle'), text: t('push.challenge.emptyText'),
        action: decider ? html`<button type="button" class="btn primary" onClick=${() => setCreating(true)}>${t('push.action.new')}</button>` : null }} />
    ${creating ? html`<${NewChallengeDialog} onClose=${() => setCreating(false)} onCreated=${list.reload} />` : null}
  </section>`;
}

function DevicesTab() {
  const [filter, setFilter] = useState({ username: '', platform: '' });
  const setF = (k) => (v) => setFilter((f) => ({ ...f, [k]: v }));
  const list = usePaged(
    ({ page, pageSize }) =>
      api.get('/push/devices', { page, page_size: pageSize, ...filter }).then((d) => ({ items: d.list || [], total: d.total })),
    [filter.username, filter.platform],
  );
  useLive(['push.changed', 'users.changed'], () => list.reload());
  const columns = [
    { key: 'username', label: t('push.device.user') },
    { key: 'device_name', label: t('push.device.name') },
    { key: 'platform', label: t('push.device.platform'), render: (d) => (PLATFORMS.includes(d.platform) ? t('push.platform.' + d.platform) : d.platform) },
    { key: 'device_id', label: t('push.device.id'), className: 'kc-mono' },
    { key: 'push_token', label: t('push.device.token'), className: 'kc-mono' },
    { key: 'app_version', label: t('push.device.version') },
    { key: 'last_seen_at', label: t('push.device.lastSeen'), render: (d) => fmtDateTime(d.last_seen_at) },
  ];
  return html`<section aria-label=${t('push.tab.devices')}>
    <${FilterBar}>
      <${SearchInput} label=${t('push.device.user')} value=${filter.username} onInput=${setF('username')} placeholder=${t('push.device.search')} />
      <${FilterSelect} label=${t('push.device.platform')} value=${filter.platform} onChange=${setF('platform')}
        options=${[{ value: '', label: t('push.platform.all') }, { value: 'ios', label: t('push.platform.ios') },
          { value: 'android', label: t('push.platform.android') }]} />
    <//>
    <${DataTable} columns=${columns} rows=${list.rows} rowKey=${(r) => r.id} loading=${list.loading} pager=${pagerOf(list)}
      error=${list.error && errText(list.error)} onRetry=${list.reload}
      empty=${{ title: t('push.device.emptyTitle'), text: t('push.device.emptyText') }} />
  </section>`;
}

function ConfigTab() {
  const cfg = useResource(() => api.get('/push/config'), []);
  const [form, set, setForm] = useForm(null);
  useEffect(() => cfg.data && setForm({ ...cfg.data, apns_private_key: '', fcm_credentials_json: '' }), [cfg.data]);
  if (cfg.error && !cfg.data) return html`<${ErrorState} message=${errText(cfg.error)} onRetry=${cfg.reload} />`;
  if (!form) return html`<${Loading} />`;
  const selfHosted = form.mode === 'self_hosted';
  const save = async () => {
    if (await attempt(() => api.post('/push/config', {
      enabled: !!form.enabled, mode: form.mode, provider: form.provider,
      apns_enabled: !!form.apns_enabled, fcm_enabled: !!form.fcm_enabled,
      apns_key_id: form.apns_key_id || '', apns_team_id: form.apns_team_id || '',
      apns_private_key: form.apns_private_key, fcm_project_id: form.fcm_project_id || '',
      fcm_credentials_json: form.fcm_credentials_json,
    }), t('push.config.saved'))) cfg.reload();
  };
  const modes = [{ value: 'built_in', label: t('push.config.builtIn') }];
  if (form.allow_switch_self_hosted || selfHosted) modes.push({ value: 'self_hosted', label: t('push.config.selfHosted') });
  return html`<${Card} title=${t('push.tab.config')}>
    <form class="kc-form" onSubmit=${(e) => e.preventDefault()} aria-label=${t('push.tab.config')}>
      <${FormGrid}>
        <${CheckField} name="enabled" label=${t('push.config.enabled')} checked=${form.enabled} onChange=${set('enabled')} />
        <${ChoiceField} name="mode" label=${t('push.config.mode')} value=${form.mode} onChange=${set('mode')} options=${modes} />
        <${CheckField} name="apns_enabled" label=${t('push.config.apns')} checked=${form.apns_enabled} onChange=${set('apns_enabled')} />
        <${CheckField} name="fcm_enabled" label=${t('push.config.fcm')} checked=${form.fcm_enabled} onChange=${set('fcm_enabled')} />
        <${TextField} name="apns_topic" label=${t('push.config.topic')} value=${form.apns_topic} readOnly=${true} />
      <//>
      ${selfHosted
        ? html`<h3 class="kc-subhead">${t('push.config.credentials')}</h3>
          <${FormGrid}>
            <${TextField} name="apns_key_id" label=${t('push.config.apnsKeyId')} value=${form.apns_key_id} onChange=${set('apns_key_id')} />
            <${TextField} name="apns_team_id" label=${t('push.config.apnsTeamId')} value=${form.apns_team_id} onChange=${set('apns_team_id')} />
            <${AreaField} name="apns_private_key" label=${t('push.config.apnsKey')} value=${form.apns_private_key}
              onChange=${set('apns_private_key')} hint=${t('push.config.keepSecret')} placeholder="-----BEGIN PRIVATE KEY-----" />
            <${TextField} name="fcm_project_id" label=${t('push.config.fcmProject')} value=${form.fcm_project_id} onChange=${set('fcm_project_id')} />
            <${AreaField} name="fcm_credentials_json" label=${t('push.config.fcmCredentials')} value=${form.fcm_credentials_json}
              onChange=${set('fcm_credentials_json')} hint=${t('push.config.keepSecret')} placeholder="{ }" />
          <//>`
        : html`<p class="kc-muted">${t('push.config.builtInHint')}</p>`}
      <${Actions}><${RunButton} name="save-config" label=${t('push.action.save')} onRun=${save} /><//>
    </form>
  <//>`;
}

export default function PushPage({ session }) {
  const [tab, setTab] = useState('challenges');
  // Push delivery credentials serve every enterprise (installation-wide).
  const configurer = can(session, CONFIGURERS) && !!session.installationAdmin;
  const tabs = [
    { id: 'challenges', label: t('push.tab.challenges') },
    { id: 'devices', label: t('push.tab.devices') },
  ];
  if (configurer) tabs.push({ id: 'config', label: t('push.tab.config') });
  return html`<div class="page kc-page">
    <${PageHeader} title=${t('push.title')} subtitle=${t('push.subtitle')} />
    <${Tabs} tabs=${tabs} active=${tab} onChange=${setTab} />
    ${tab === 'challenges' ? html`<${ChallengesTab} session=${session} />` : null}
    ${tab === 'devices' ? html`<${DevicesTab} />` : null}
    ${tab === 'config' && configurer ? html`<${ConfigTab} />` : null}
  </div>`;
}
