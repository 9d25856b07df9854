// Sign-in records: every second-factor attempt of the verification services in one list.
// The export sends exactly the filter the table shows, so a CSV always matches the screen.
import { html, useState } from '../lib.js';
import { t, fmtDateTime } from '../i18n.js';
import {
  PageHeader, FilterBar, SearchInput, FilterSelect, DateRange, DataTable, Badge,
  SidePanel, useLive,
} from '../ui/index.js';
import { useFilteredList, useExport, compact, KeyValues, pagerOf } from './list-tools.js';

const TYPES = ['console', 'portal', 'radius', 'totp', 'push', 'sms', 'email'];
const RESULTS = ['pending', 'success', 'failed', 'approved', 'rejected', 'expired'];
const STAGES = ['request', 'decision', 'verify'];

const RESULT_KIND = {
  success: 'ok', approved: 'ok', failed: 'error', rejected: 'error', expired: 'warn', pending: 'info',
};

const EMPTY_FILTER = { username: '', auth_type: '', result: '', stage: '', from: '', to: '' };

function toQuery(f) {
  return compact({
    username: f.username, auth_type: f.auth_type, result: f.result, stage: f.stage,
    date_start: f.from, date_end: f.to,
  });
}

function options(values, prefix) {
  return [{ value: '', label: t('authRecords.filter.all') },
    ...values.map((v) => ({ value: v, label: t(`${prefix}.${v}`) }))];
}

function ResultBadge({ value, ns }) {
  return html`<${Badge} kind=${RESULT_KIND[value] || 'muted'} text=${t(`${ns}.${value}`)} />`;
}

function Detail({ row }) {
  const col = (k) => t(`authRecords.col.${k}`);
  return html`<${KeyValues} items=${[
    [col('time'), fmtDateTime(row.created_at)],
    [col('username'), row.username],
    [col('authType'), t(`authRecords.type.${row.auth_type}`)],
    [col('stage'), t(`authRecords.stage.${row.stage}`)],
    [col('result'), t(`authRecords.result.${row.result}`)],
    [col('source'), t(`audit.source.${row.source}`)],
    [col('clientIp'), row.client_ip, 'mono'],
    [col('country'), row.country_code],
    [col('address'), row.address],
    [col('challenge'), row.challenge_id, 'mono'],
    [col('detail'), row.detail],
  ]} />`;
}

export default function AuthRecordsPage() {
  const [open, setOpen] = useState(null);
  const [timeZone, setTimeZone] = useState('');
  const [exporting, exportCsv] = useExport('/auth-records/export');
  const list = useFilteredList({
    path: '/auth-records',
    empty: EMPTY_FILTER,
    search: 'username',
    toQuery,
    read(data, page) {
      if (data.time_zone) setTimeZone(data.time_zone);
      // Records have no id of their own (TOTP rows carry no challenge): the position keys them.
      return (data.list || []).map((r, i) => ({ ...r, key: `${page}:${i}` }));
    },
  });
  const { filter, set, paged } = list;

  // New attempts arrive on the first page; a reader paging back through history is left alone.
  useLive(['challenge.updated', 'push.changed', 'login.changed'], () => { if (paged.page === 1) paged.reload(); });

  const dash = html`<span class="muted">—</span>`;

  const columns = [
    {
      key: 'created_at', label: t('authRecords.col.time'), className: 'nowrap',
      render: (r) => html`<button type="button" class="btn link" onClick=${() => setOpen(r)}
        aria-label=${t('authRecords.showDetailOf', { time: fmtDateTime(r.created_at) })}>${fmtDateTime(r.created_at)}</button>`,
    },
    { key: 'username', label: t('authRecords.col.username'), render: (r) => r.username || dash },
    { key: 'auth_type', label: t('authRecords.col.authType'), render: (r) => t(`authRecords.type.${r.auth_type}`) },
    { key: 'stage', label: t('authRecords.col.stage'), render: (r) => t(`authRecords.stage.${r.stage}`) },
    { key: 'result', label: t('authRecords.col.result'), render: (r) => html`<${ResultBadge} value=${r.result} ns="authRecords.result" />` },
    { key: 'source', label: t('authRecords.col.source'), render: (r) => t(`audit.source.${r.source}`) },
    { key: 'client_ip', label: t('authRecords.col.clientIp'), className: 'mono nowrap' },
    { key: 'place', label: t('authRecords.col.place'), render: (r) => [r.country_code, r.address].filter(Boolean).join(' · ') || dash },
  ];

  return html`
    <${PageHeader} title=${t('authRecords.title')} subtitle=${t('authRecords.subtitle')}
      actions=${html`<button type="button" class="btn primary" disabled=${exporting}
        onClick=${() => exportCsv(list.query, t('authRecords.exportFailed'))}>
        ${exporting ? t('authRecords.exporting') : t('authRecords.export')}</button>`} />
    <${FilterBar}>
      <${SearchInput} label=${t('authRecords.filter.usernameLabel')} value=${filter.username} onInput=${set('username')} placeholder=${t('authRecords.filter.username')} />
      <${FilterSelect} label=${t('authRecords.filter.authType')} value=${filter.auth_type} options=${options(TYPES, 'authRecords.type')} onChange=${set('auth_type')} />
      <${FilterSelect} label=${t('authRecords.filter.result')} value=${filter.result} options=${options(RESULTS, 'authRecords.result')} onChange=${set('result')} />
      <${FilterSelect} label=${t('authRecords.filter.stage')} value=${filter.stage} options=${options(STAGES, 'authRecords.stage')} onChange=${set('stage')} />
      <${DateRange} from=${filter.from} to=${filter.to} onChange=${list.setRange} />
      ${list.filtered && html`<button type="button" class="btn ghost" onClick=${list.clear}>${t('authRecords.filter.clear')}</button>`}
    <//>
    ${timeZone && html`<p class="muted">${t('authRecords.timeZone', { zone: timeZone })}</p>`}
    <${DataTable} columns=${columns} rows=${paged.rows} loading=${paged.loading} error=${paged.error}
        onRetry=${paged.reload} pager=${pagerOf(paged)} caption=${t('authRecords.title')}
        rowKey=${(r) => r.key}
        empty=${list.filtered
          ? { title: t('authRecords.emptyFiltered.title'), text: t('authRecords.emptyFiltered.text'),
            action: html`<button type="button" class="btn" onClick=${list.clear}>${t('authRecords.filter.clear')}</button>` }
          : { title: t('authRecords.empty.title'), text: t('authRecords.empty.text') }} />
    <${SidePanel} title=${t('authRecords.detailTitle')} open=${!!open} onClose=${() => setOpen(null)}>
      ${open && html`<${Detail} row=${open} />`}
    <//>`;
}
