// Audit trail: who did what, from where, with what outcome. Filters travel unchanged to the
// export so the file holds exactly the rows on screen (up to the server's export cap).
import { html, useState } from '../lib.js';
import { t, has, fmtDateTime } from '../i18n.js';
import {
  PageHeader, FilterBar, SearchInput, FilterSelect, DateRange, DataTable, Badge,
  SidePanel,
} from '../ui/index.js';
import { useFilteredList, useExport, compact, KeyValues, pagerOf } from './list-tools.js';

// Action names are identifiers of the system: shown by their readable name, with the stored
// identifier beside it in the details (an action without a name yet shows its identifier).
const ACTIONS = [
  'login', 'verify', 'verify_bypass', 'auth_verify', 'auth_verify_bypass', 'totp_bind',
  'user_create', 'user_update', 'user_delete', 'user_unlock', 'user_enable', 'user_disable',
  'user_import', 'user_reset_totp', 'user_batch_delete', 'user_batch_enable',
  'user_batch_disable', 'user_batch_reset_mfa', 'user_bypass_request', 'user_bypass_approve',
  'user_bypass_clear', 'provision_invite', 'provision_invite_batch', 'portal_login',
  'portal_profile_update', 'contact_admin', 'backup_export', 'backup_restore', 'radius_auth',
  'radius_auth_challenge', 'radius_auth_bypass', 'radius_config_save', 'radius_server_test',
  'radius_client_create', 'radius_client_update', 'radius_client_delete', 'radius_client_test',
  'saml_sso_start', 'saml_sso_success', 'saml_sso_failed', 'saml_cert_regenerate',
  'saml_request_issue', 'saml_request_consume', 'saml_response_accept', 'saml_assertion_accept',
  'push_device_register', 'push_config_save', 'push_challenge_create',
  'push_challenge_approved', 'push_challenge_rejected', 'push_challenge_create_external',
];

const EMPTY_FILTER = { keyword: '', action: '', result: '', from: '', to: '' };

function toQuery(f) {
  return compact({
    keyword: f.keyword, action: f.action, result: f.result, date_start: f.from, date_end: f.to,
  });
}

const sourceLabel = (row) => t(`audit.source.${row.source || 'unknown'}`);
const actionLabel = (a) => (has(`audit.action.${a}`) ? t(`audit.action.${a}`) : a);

function ResultBadge({ result }) {
  return result === 'success'
    ? html`<${Badge} kind="ok" text=${t('audit.result.success')} />`
    : html`<${Badge} kind="error" text=${t('audit.result.failed')} />`;
}

function Detail({ row }) {
  const col = (k) => t(`audit.col.${k}`);
  const binding = row.bind_token_preview
    ? t('audit.bindVersion', { token: row.bind_token_preview, n: row.bind_token_version || 0 }) : '';
  return html`<${KeyValues} items=${[
    [col('id'), String(row.id)],
    [col('time'), fmtDateTime(row.created_at)],
    [col('username'), row.username],
    [col('userId'), row.user_id ? String(row.user_id) : ''],
    [col('action'), `${actionLabel(row.action)} (${row.action})`],
    [col('source'), sourceLabel(row)],
    [col('result'), html`<${ResultBadge} result=${row.result} />`],
    [col('ip'), row.ip_address, 'mono'],
    [col('userAgent'), row.user_agent, 'mono'],
    [col('detail'), row.detail],
    [col('totpAccount'), row.totp_account_id],
    [col('bindToken'), binding, 'mono'],
  ]} />`;
}

export default function AuditPage() {
  const [open, setOpen] = useState(null);
  const [exporting, exportCsv] = useExport('/audit/export');
  const list = useFilteredList({ path: '/audit', empty: EMPTY_FILTER, search: 'keyword', toQuery });
  const { filter, set, paged } = list;
  const all = { value: '', label: t('audit.filter.all') };
  const clear = html`<button type="button" class="btn" onClick=${list.clear}>${t('audit.filter.clear')}</button>`;

  const columns = [
    {
      key: 'created_at', label: t('audit.col.time'), className: 'nowrap',
      render: (r) => html`<button type="button" class="btn link" onClick=${() => setOpen(r)}
        aria-label=${t('audit.showDetailOf', { id: r.id })}>${fmtDateTime(r.created_at)}</button>`,
    },
    { key: 'username', label: t('audit.col.username'), render: (r) => r.username || html`<span class="muted">—</span>` },
    { key: 'action', label: t('audit.col.action'), render: (r) => html`<span title=${r.action}>${actionLabel(r.action)}</span>` },
    { key: 'source', label: t('audit.col.source'), render: sourceLabel },
    { key: 'result', label: t('audit.col.result'), render: (r) => html`<${ResultBadge} result=${r.result} />` },
    { key: 'ip_address', label: t('audit.col.ip'), className: 'mono nowrap' },
    { key: 'detail', label: t('audit.col.detail'), className: 'cell-clip', render: (r) => html`<span title=${r.detail || ''}>${r.detail || ''}</span>` },
  ];

  return html`
    <${PageHeader} title=${t('audit.title')} subtitle=${t('audit.subtitle')}
      actions=${html`<button type="button" class="btn primary" disabled=${exporting}
        onClick=${() => exportCsv(list.query, t('audit.exportFailed'))}>
        ${exporting ? t('audit.exporting') : t('audit.export')}</button>`} />
    <${FilterBar}>
      <${SearchInput} label=${t('audit.filter.keywordLabel')} value=${filter.keyword} onInput=${set('keyword')} placeholder=${t('audit.filter.keyword')} />
      <${FilterSelect} label=${t('audit.filter.action')} value=${filter.action} onChange=${set('action')}
        options=${[all, ...ACTIONS.map((a) => ({ value: a, label: actionLabel(a) }))]} />
      <${FilterSelect} label=${t('audit.filter.result')} value=${filter.result} onChange=${set('result')}
        options=${[all, { value: 'success', label: t('audit.result.success') }, { value: 'failed', label: t('audit.result.failed') }]} />
      <${DateRange} from=${filter.from} to=${filter.to} onChange=${list.setRange} />
      ${list.filtered && html`<button type="button" class="btn ghost" onClick=${list.clear}>${t('audit.filter.clear')}</button>`}
    <//>
    <p class="muted">${t('audit.utcNote')}</p>
    <${DataTable} columns=${columns} rows=${paged.rows} loading=${paged.loading} error=${paged.error}
        onRetry=${paged.reload} pager=${pagerOf(paged)} rowKey=${(r) => r.id} caption=${t('audit.title')}
        empty=${list.filtered
          ? { title: t('audit.emptyFiltered.title'), text: t('audit.emptyFiltered.text'), action: clear }
          : { title: t('audit.empty.title'), text: t('audit.empty.text') }} />
    <${SidePanel} title=${t('audit.detailTitle')} open=${!!open} onClose=${() => setOpen(null)}>
      ${open && html`<${Detail} row=${open} />`}
    <//>`;
}
