import { html, useState, useEffect, useCallback } from '../lib.js';
import { api } from '../api.js';
import { t, fmtNumber } from '../i18n.js';
import {
  PageHeader,
  Card,
  Stat,
  Badge,
  DataTable,
  Pager,
  usePaged,
  Dialog,
  Progress,
  SecretOnce,
  Toggle,
  toast,
  useLive,
  LiveIndicator,
} from '../ui/index.js';

const HELPERS = ['super_admin', 'admin', 'helpdesk'];

function DeliveryLine({ sent, error, channel }) {
  if (sent) return html`<li><${Badge} kind="ok" text=${t(`totp.invite.${channel}Sent`)} /></li>`;
  if (error) {
    return html`<li><${Badge} kind="error" text=${t(`totp.invite.${channel}Failed`)} /> <span>${error}</span></li>`;
  }
  return null;
}

function SingleResult({ result }) {
  return html`<div class="totp-result" role="status">
    <ul class="totp-delivery">
      <${DeliveryLine} channel="email" sent=${result.email_sent} error=${result.email_error} />
      <${DeliveryLine} channel="sms" sent=${result.sms_sent} error=${result.sms_error} />
    </ul>
    <${SecretOnce} label=${t('totp.invite.link')} value=${result.bind_url} />
    <p class="muted">${t('totp.invite.linkHint')}</p>
  </div>`;
}

// Batch answers list results for the users that succeeded, in request order, and errors that
// start with the failing user's id; this pairs each result with its user again.
function pairResults(users, data) {
  const failed = new Set(
    (data.errors || []).map((e) => Number((String(e).match(/\d+/) || [])[0])).filter(Boolean),
  );
  const ok = users.filter((u) => !failed.has(u.id));
  const results = data.results || [];
  return results.map((r, i) => ({ ...r, user: ok.length === results.length ? ok[i] : null }));
}

function BatchResult({ users, data }) {
  const rows = pairResults(users, data);
  const columns = [
    { key: 'user', label: t('totp.col.user'), render: (r) => (r.user ? r.user.username : '—') },
    {
      key: 'delivery',
      label: t('totp.col.delivery'),
      render: (r) => html`<ul class="totp-delivery">
        <${DeliveryLine} channel="email" sent=${r.email_sent} error=${r.email_error} />
        <${DeliveryLine} channel="sms" sent=${r.sms_sent} error=${r.sms_error} />
        ${!r.email_sent && !r.sms_sent && !r.email_error && !r.sms_error &&
        html`<li>${t('totp.invite.linkOnly')}</li>`}
      </ul>`,
    },
  ];
  return html`<div class="totp-result" role="status">
    <p>
      ${t('totp.invite.batchSummary', {
        ok: fmtNumber(data.success_count || 0),
        failed: fmtNumber(data.failed_count || 0),
      })}
    </p>
    <${DataTable} columns=${columns} rows=${rows} rowKey=${(r) => r.token} loading=${false}
      empty=${{ title: t('totp.invite.noneSent'), text: t('totp.invite.noneSentText') }} />
    ${(data.errors || []).length > 0 &&
    html`<ul class="totp-errors">${data.errors.map((e, i) => html`<li key=${i}>${e}</li>`)}</ul>`}
  </div>`;
}

// Sends binding invitations to one or more users and shows what was delivered where. Also used
// by the users view for its row and batch actions.
export function InviteDialog({ users, onClose, onDone }) {
  const [email, setEmail] = useState(true);
  const [sms, setSms] = useState(false);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState(null);
  const [failure, setFailure] = useState('');
  const open = !!(users && users.length);
  useEffect(() => {
    setResult(null);
    setFailure('');
  }, [users]);

  const single = open && users.length === 1;
  const send = async () => {
    setBusy(true);
    setFailure('');
    try {
      const data = single
        ? await api.post('/provision/invite', { user_id: users[0].id, send_email: email, send_sms: sms })
        : await api.post('/provision/invite/batch', {
            user_ids: users.map((u) => u.id),
            send_email: email,
            send_sms: sms,
          });
      setResult(data);
      if (onDone) onDone();
    } catch (e) {
      setFailure(e.message);
    } finally {
      setBusy(false);
    }
  };
  const flag = (setter) => (v) => setter(v?.target ? v.target.checked : v);
  const footer = html`
    <button type="button" class="btn" onClick=${onClose}>${result ? t('totp.close') : t('totp.cancel')}</button>
    ${!result &&
    html`<button type="button" class="btn btn-primary" disabled=${busy} onClick=${send}>
      ${t('totp.invite.send', { n: fmtNumber(open ? users.length : 0) })}
    </button>`}`;

  return html`<${Dialog}
    title=${single ? t('totp.invite.titleOne', { name: users[0].username }) : t('totp.invite.titleMany', { n: open ? users.length : 0 })}
    open=${open}
    onClose=${onClose}
    footer=${footer}
  >
    ${open &&
    html`<div class="totp-invite">
      ${!result &&
      html`<p class="muted">${t('totp.invite.explain')}</p>
        <${Toggle} checked=${email} onChange=${flag(setEmail)} label=${t('totp.invite.byEmail')} />
        <${Toggle} checked=${sms} onChange=${flag(setSms)} label=${t('totp.invite.bySms')} />
        ${!email && !sms && html`<p class="muted">${t('totp.invite.linkOnlyHint')}</p>`}`}
      ${busy && html`<${Progress} label=${t('totp.invite.sending')} />`}
      ${failure && html`<div class="form-error" role="alert">${failure}</div>`}
      ${result && (single ? html`<${SingleResult} result=${result} />` : html`<${BatchResult} users=${users} data=${result} />`)}
    </div>`}
  </${Dialog}>`;
}

function Coverage({ stats }) {
  const bound = stats.bound_users || 0;
  const pending = stats.pending_users || 0;
  const all = bound + pending;
  return html`<div class="totp-stats">
    <${Card}><${Stat} label=${t('totp.stats.bound')} value=${fmtNumber(bound)} /></${Card}>
    <${Card}><${Stat} label=${t('totp.stats.pending')} value=${fmtNumber(pending)} /></${Card}>
    <${Card}>
      <${Stat} label=${t('totp.stats.coverage')}
        value=${all ? `${fmtNumber(Math.floor((bound * 100) / all))} %` : '—'} />
      <${Progress} value=${bound} max=${all || 1} label=${t('totp.stats.coverage')} />
    </${Card}>
  </div>`;
}

export default function TotpPage({ session }) {
  const [stats, setStats] = useState(null);
  const [statsError, setStatsError] = useState(null);
  const [selected, setSelected] = useState([]);
  const [inviting, setInviting] = useState(null);
  const canInvite = session.can(HELPERS);

  const loadStats = useCallback(() => {
    api
      .get('/provision/stats')
      .then((s) => {
        setStats(s);
        setStatsError(null);
      })
      .catch(setStatsError);
  }, []);
  useEffect(loadStats, [loadStats]);

  const paged = usePaged(
    ({ page, pageSize }) =>
      api.get('/provision/pending', { page, page_size: pageSize }).then((d) => ({ items: d.list || [], total: d.total || 0 })),
    [],
  );
  useEffect(() => setSelected([]), [paged.page]);
  const reloadAll = () => {
    loadStats();
    paged.reload();
  };
  useLive(['totp.changed', 'users.changed'], reloadAll);

  const columns = [
    { key: 'username', label: t('totp.col.user') },
    { key: 'email', label: t('totp.col.email'), render: (u) => u.email || html`<span class="muted">${t('totp.noEmail')}</span>` },
    { key: 'role', label: t('totp.col.role'), render: (u) => roleWord(u.role) },
    {
      key: 'invite_status',
      label: t('totp.col.invite'),
      render: (u) =>
        u.invite_status === 'sent'
          ? html`<${Badge} kind="info" text=${t('totp.inviteSent')} />`
          : html`<${Badge} kind="warn" text=${t('totp.inviteNotSent')} />`,
    },
  ];
  if (canInvite) {
    columns.push({
      key: 'actions',
      label: t('totp.col.actions'),
      className: 'actions',
      render: (u) => html`<button type="button" class="btn btn-sm" onClick=${() => setInviting([u])}
          aria-label=${t('totp.inviteNamed', { name: u.username })}>
          ${u.invite_status === 'sent' ? t('totp.resend') : t('totp.invite.action')}
        </button>`,
    });
  }

  return html`<section class="page totp">
    <${PageHeader}
      title=${t('totp.title')}
      subtitle=${t('totp.subtitle')}
      actions=${html`<${LiveIndicator} />
        ${canInvite &&
        html`<button type="button" class="btn btn-primary" disabled=${!selected.length}
          onClick=${() => setInviting(paged.rows.filter((r) => selected.includes(r.id)))}>
          ${t('totp.inviteSelected', { n: fmtNumber(selected.length) })}
        </button>`}`}
    />
    ${statsError
      ? html`<div class="form-error" role="alert">${statsError.message}
          <button type="button" class="btn btn-sm" onClick=${loadStats}>${t('totp.retry')}</button></div>`
      : stats
        ? html`<${Coverage} stats=${stats} />`
        : html`<div class="totp-stats skeleton" aria-busy="true"></div>`}
    <h2 class="section-title">${t('totp.pendingTitle')}</h2>
    <div class="table-scroll">
      <${DataTable}
        columns=${columns}
        rows=${paged.rows}
        rowKey=${(u) => u.id}
        loading=${paged.loading}
        error=${paged.error && paged.error.message}
        onRetry=${paged.reload}
        selectable=${canInvite}
        selected=${selected}
        onSelect=${setSelected}
        empty=${{ title: t('totp.emptyTitle'), text: t('totp.emptyText') }}
      />
    </div>
    <${Pager} page=${paged.page} pageSize=${paged.pageSize} total=${paged.total} onPage=${paged.setPage} />
    <${InviteDialog}
      users=${inviting}
      onClose=${() => {
        setInviting(null);
        setSelected([]);
      }}
      onDone=${reloadAll}
    />
  </section>`;
}

function roleWord(role) {
  const key = `users.role.${role}`;
  const text = t(key);
  return text === key ? role : text;
}
