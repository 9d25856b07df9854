// Requests end users filed from the portal (lost phone, locked account, ...). Handling one only
// records the decision; the fix itself (unlock, reset) is done on the user's page.
import { html, useState } from '../lib.js';
import { api } from '../api.js';
import { t, fmtDateTime } from '../i18n.js';
import {
  PageHeader, FilterBar, SearchInput, FilterSelect, Select, TextArea, DataTable,
  Badge, Dialog, toast, useLive, roleLabel,
} from '../ui/index.js';
import { useFilteredList, KeyValues, pagerOf } from './list-tools.js';

const STATUSES = ['pending', 'processing', 'resolved', 'rejected'];
const TYPES = ['lost', 'unlock', 'suspicious'];
const STATUS_KIND = { pending: 'warn', processing: 'info', resolved: 'ok', rejected: 'muted' };
// The roles the update route accepts; auditors read only.
const HANDLERS = ['super_admin', 'admin', 'helpdesk'];
const EMPTY_FILTER = { keyword: '', status: '', type: '' };

// Any text is a valid type; the three the portal offers have names of their own.
const typeLabel = (type) => (TYPES.includes(type) ? t(`userRequests.type.${type}`) : t('userRequests.type.other'));
const statusLabel = (s) => (STATUSES.includes(s) ? t(`userRequests.status.${s}`) : s);
const StatusBadge = ({ status }) => html`<${Badge} kind=${STATUS_KIND[status] || 'muted'} text=${statusLabel(status)} />`;

function Snapshot({ r }) {
  const f = (k) => t(`userRequests.field.${k}`);
  return html`<${KeyValues} items=${[
    [f('username'), r.username], [f('displayName'), r.display_name], [f('loginName'), r.login_name],
    [f('employeeId'), r.employee_id], [f('email'), r.email], [f('phone'), r.phone],
    [f('role'), r.role ? roleLabel(r.role) : ''], [f('accountStatus'), r.account_status],
    [f('mfaStatus'), r.mfa_status], [f('lastLogin'), r.last_login_at ? fmtDateTime(r.last_login_at) : ''],
    [f('filedAt'), fmtDateTime(r.created_at)], [f('ip'), r.ip_address, 'mono'],
    [f('userAgent'), r.user_agent, 'mono'],
  ]} />`;
}

function HandleDialog({ request, canHandle, onClose, onSaved }) {
  const [status, setStatus] = useState(request.status);
  const [note, setNote] = useState(request.processing_note || '');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');

  async function save() {
    setSaving(true);
    setError('');
    try {
      await api.put(`/user-requests/${request.id}`, { status, processing_note: note });
      toast(t('userRequests.saved', { name: request.username }));
      onSaved();
    } catch (e) {
      setError(e.message);
      setSaving(false);
    }
  }

  const footer = canHandle
    ? html`<button type="button" class="btn" onClick=${onClose}>${t('userRequests.cancel')}</button>
      <button type="button" class="btn primary" onClick=${save} disabled=${saving}>${t('userRequests.save')}</button>`
    : html`<button type="button" class="btn" onClick=${onClose}>${t('userRequests.close')}</button>`;

  return html`<${Dialog} open wide onClose=${onClose} footer=${footer}
      title=${t('userRequests.dialogTitle', { name: request.username, type: typeLabel(request.type) })}>
    <div class="notice">
      <strong>${typeLabel(request.type)}</strong>
      <p class="pre-wrap">${request.description || t('userRequests.noDescription')}</p>
    </div>
    <${Snapshot} r=${request} />
    ${request.processed_by && html`<p class="muted">${t('userRequests.handledBy', {
      name: request.processed_by, time: request.processed_at ? fmtDateTime(request.processed_at) : '' })}</p>`}
    ${canHandle
      ? html`<${Select} label=${t('userRequests.field.status')} value=${status} onChange=${setStatus}
          options=${STATUSES.map((s) => ({ value: s, label: t(`userRequests.status.${s}`) }))} />
        <${TextArea} label=${t('userRequests.field.note')} hint=${t('userRequests.noteHint')} rows="3"
          value=${note} onInput=${setNote} maxlength="2000" />
        ${error && html`<div class="notice error" role="alert">${error}</div>`}`
      : html`<p class="muted">${t('userRequests.readOnly')}</p>
        ${request.processing_note && html`<p class="pre-wrap">${request.processing_note}</p>`}`}
  <//>`;
}

export default function UserRequestsPage({ session }) {
  const [open, setOpen] = useState(null);
  const canHandle = session.can(HANDLERS);
  const list = useFilteredList({ path: '/user-requests', empty: EMPTY_FILTER, search: 'keyword' });
  const { filter, set, paged } = list;
  useLive(['user_requests.changed'], () => paged.reload());

  const all = { value: '', label: t('userRequests.filter.all') };
  const verb = canHandle ? 'handle' : 'view';

  const columns = [
    { key: 'created_at', label: t('userRequests.col.filed'), className: 'nowrap', render: (r) => fmtDateTime(r.created_at) },
    {
      key: 'user', label: t('userRequests.col.user'),
      render: (r) => html`<div>${r.display_name || r.username}</div>
        ${r.display_name && html`<div class="muted">${r.username}</div>`}`,
    },
    { key: 'type', label: t('userRequests.col.type'), render: (r) => typeLabel(r.type) },
    { key: 'description', label: t('userRequests.col.description'), className: 'cell-clip', render: (r) => html`<span title=${r.description || ''}>${r.description || ''}</span>` },
    {
      key: 'status', label: t('userRequests.col.status'),
      render: (r) => html`<${StatusBadge} status=${r.status} />
        ${r.processed_by && html`<div class="muted nowrap">${t('userRequests.by', { name: r.processed_by })}</div>`}`,
    },
    {
      key: 'actions', className: 'actions', label: html`<span class="sr-only">${t('userRequests.col.actions')}</span>`,
      render: (r) => html`<button type="button" class="btn small" onClick=${() => setOpen(r)}
        aria-label=${t(`userRequests.${verb}Of`, { name: r.username })}>${t(`userRequests.${verb}`)}</button>`,
    },
  ];

  return html`
    <${PageHeader} title=${t('userRequests.title')} subtitle=${t('userRequests.subtitle')} />
    <${FilterBar}>
      <${SearchInput} label=${t('userRequests.filter.keywordLabel')} value=${filter.keyword} onInput=${set('keyword')} placeholder=${t('userRequests.filter.keyword')} />
      <${FilterSelect} label=${t('userRequests.filter.status')} value=${filter.status} onChange=${set('status')}
        options=${[all, ...STATUSES.map((s) => ({ value: s, label: t(`userRequests.status.${s}`) }))]} />
      <${FilterSelect} label=${t('userRequests.filter.type')} value=${filter.type} onChange=${set('type')}
        options=${[all, ...TYPES.map((s) => ({ value: s, label: t(`userRequests.type.${s}`) }))]} />
      ${list.filtered && html`<button type="button" class="btn ghost" onClick=${list.clear}>${t('userRequests.filter.clear')}</button>`}
    <//>
    <${DataTable} columns=${columns} rows=${paged.rows} loading=${paged.loading} error=${paged.error}
        onRetry=${paged.reload} pager=${pagerOf(paged)} rowKey=${(r) => r.id} caption=${t('userRequests.title')}
        empty=${list.filtered
          ? { title: t('userRequests.emptyFiltered.title'), text: t('userRequests.emptyFiltered.text') }
          : { title: t('userRequests.empty.title'), text: t('userRequests.empty.text') }} />
    ${open && html`<${HandleDialog} request=${open} canHandle=${canHandle} onClose=${() => setOpen(null)}
      onSaved=${() => { setOpen(null); paged.reload(); }} />`}`;
}
