import { html, useState, useEffect, useCallback, useRef } from '../lib.js';
import { api } from '../api.js';
import { t, fmtNumber, fmtPercent } from '../i18n.js';
import {
  PageHeader,
  Stat,
  Badge,
  DataTable,
  usePaged,
  pagerOf,
  Dialog,
  Progress,
  SecretOnce,
  Toggle,
  ErrorState,
  useLive,
  roleLabel,
  copyText,
  AddressNote,
} from '../ui/index.js';

const HELPERS = ['super_admin', 'admin', 'helpdesk'];
const BATCH_SLICE = 20;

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
    ${result.bind_url
      ? html`<${SecretOnce} label=${t('totp.invite.link')} value=${result.bind_url} />
          <p class="muted">${t('totp.invite.linkHint')}</p>`
      : html`<p class="muted">${t('totp.invite.linkWithheld')}</p>`}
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
  return results.map((r, i) => ({ ...r, key: i, user: ok.length === results.length ? ok[i] : null }));
}

function BatchResult({ users, data }) {
  const rows = pairResults(users, data);
  const columns = [
    { key: 'user', label: t('totp.col.user'), render: (r) => (r.user ? r.user.username : '—') },
    {
      key: 'link',
      label: t('totp.invite.link'),
      // Helpdesk gets no links: they reach the users by mail or SMS only.
      render: (r) =>
        r.bind_url
          ? html`<div class="secret">
              <input class="input" readOnly value=${r.bind_url} aria-label=${t('totp.invite.linkFor', { name: r.user ? r.user.username : '' })}
                onFocus=${(e) => e.currentTarget.select()} />
              <button type="button" class="btn small" onClick=${() => copyText(r.bind_url)}>${t('common.copy')}</button>
            </div>`
          : html`<span class="muted">${t('totp.invite.linkWithheldShort')}</span>`,
    },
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
    <${DataTable} columns=${columns} rows=${rows} rowKey=${(r) => r.key} loading=${false}
      empty=${{ title: t('totp.invite.noneSent'), text: t('totp.invite.noneSentText') }} />
    ${rows.some((r) => r.bind_url) && html`<div class="notice warn" role="note">${t('common.secretOnce')}</div>`}
    ${(data.errors || []).length > 0 &&
    html`<ul class="totp-errors">${data.errors.map((e, i) => html`<li key=${i}>${e}</li>`)}</ul>`}
  </div>`;
}

// Sends binding invitations to one or more users and shows what was delivered where. Also used
// by the users view for its row and batch actions.
export function InviteDialog({ users, onClose, onDone, session }) {
  // Links are shown to administrators only; helpdesk sends them by mail or SMS.
  const seesLinks = !session || session.can(['super_admin', 'admin']);
  const [email, setEmail] = useState(false);
  const [sms, setSms] = useState(false);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState(null);
  const [failure, setFailure] = useState('');
  const [done, setDone] = useState(0);
  // What a link sent now would start with and whether mail can go out at all.
  const [links, setLinks] = useState(null);
  // A choice made before the answer came stands.
  const emailChosen = useRef(false);
  const chooseEmail = (on) => {
    emailChosen.current = true;
    setEmail(on);
  };
  const open = !!(users && users.length);
  // Every opening starts from the usual choice: e-mail on when a mail server is configured, SMS
  // off.
  useEffect(() => {
    setResult(null);
    setFailure('');
    setEmail(false);
    setSms(false);
    setLinks(null);
    emailChosen.current = false;
    if (!users || !users.length) return undefined;
    let live = true;
    api.get('/provision/stats').then(
      (s) => {
        if (!live) return;
        setLinks(s);
        if (!emailChosen.current) setEmail(!!s.email_configured);
      },
      () => live && setLinks({}),
    );
    return () => { live = false; };
  }, [users]);

  const single = open && users.length === 1;
  // A mail that failed for a user with an address on record is the mail server's doing.
  const emailFailed = open && !!result &&
    (single ? [{ ...result, user: users[0] }] : pairResults(users, result))
      .some((r) => r.email_error && (!r.user || r.user.email));
  const send = async () => {
    setBusy(true);
    setFailure('');
    setDone(0);
    try {
      if (single) {
        setResult(await api.post('/provision/invite', { user_id: users[0].id, send_email: email, send_sms: sms }));
      } else {
        // Sent in slices so that the progress is real and one slow mail server shows as such.
        const total = { success_count: 0, failed_count: 0, results: [], errors: [] };
        for (let i = 0; i < users.length; i += BATCH_SLICE) {
          const ids = users.slice(i, i + BATCH_SLICE).map((u) => u.id);
          const part = await api.post('/provision/invite/batch', { user_ids: ids, send_email: email, send_sms: sms });
          total.success_count += part.success_count || 0;
          total.failed_count += part.failed_count || 0;
          total.results.push(...(part.results || []));
          total.errors.push(...(part.errors || []));
          setDone(i + ids.length);
        }
        setResult(total);
      }
      if (onDone) onDone();
    } catch (e) {
      setFailure(e.message);
    } finally {
      setBusy(false);
    }
  };
  const footer = html`
    <button type="button" class="btn" onClick=${onClose}>${result ? t('totp.close') : t('totp.cancel')}</button>
    ${!result &&
    html`<button type="button" class="btn primary" disabled=${busy} onClick=${send}>
      ${t('totp.invite.send', { n: fmtNumber(open ? users.length : 0) })}
    </button>`}`;

  return html`<${Dialog}
    wide=${!single}
    title=${single ? t('totp.invite.titleOne', { name: users[0].username }) : t('totp.invite.titleMany', { n: open ? users.length : 0 })}
    open=${open}
    onClose=${onClose}
    footer=${footer}
  >
    ${open &&
    html`<div class="totp-invite">
      ${!result &&
      html`<p class="muted">${t('totp.invite.explain')}</p>
        <${AddressNote} address=${links && links.link_base} label=${t('totp.invite.address')}
          hint=${links && !links.site_url_set ? t('totp.invite.addressDerived') : ''}
          warning=${t('totp.invite.addressLoopback')} />
        <${Toggle} checked=${email} onChange=${chooseEmail} label=${t('totp.invite.byEmail')} />
        ${links && links.email_configured === false &&
        html`<p class="muted" data-testid="no-mail-server">${t('totp.invite.noMailServer')}</p>`}
        <${Toggle} checked=${sms} onChange=${setSms} label=${t('totp.invite.bySms')} />
        ${!email && !sms &&
        html`<p class="muted">${seesLinks ? t('totp.invite.linkOnlyHint') : t('totp.invite.noChannelHelpdesk')}</p>`}`}
      ${busy &&
      (single
        ? html`<p class="muted" role="status">${t('totp.invite.sending')}</p>`
        : html`<${Progress} value=${done} max=${users.length} label=${t('totp.invite.sending')} />`)}
      ${failure && html`<div class="notice error" role="alert">${failure}</div>`}
      ${emailFailed && html`<div class="notice warn" role="note" data-testid="mail-failed-hint">${t('totp.invite.emailFailedHint')}</div>`}
      ${result && (single ? html`<${SingleResult} result=${result} />` : html`<${BatchResult} users=${users} data=${result} />`)}
    </div>`}
  </${Dialog}>`;
}

function Coverage({ stats }) {
  const bound = stats.bound_users || 0;
  const pending = stats.pending_users || 0;
  const all = bound + pending;
  return html`<div class="grid cols-3 totp-stats">
    <${Stat} label=${t('totp.stats.bound')} value=${fmtNumber(bound)} />
    <${Stat} label=${t('totp.stats.pending')} value=${fmtNumber(pending)} kind=${pending ? 'warn' : ''} />
    <div class="card stat">
      <span class="label">${t('totp.stats.coverage')}</span>
      <span class="value">${all ? fmtPercent(bound / all) : '—'}</span>
      <${Progress} value=${bound} max=${all} />
    </div>
  </div>`;
}

export default function TotpPage({ session }) {
  const [stats, setStats] = useState(null);
  const [statsError, setStatsError] = useState(null);
  const [selected, setSelected] = useState(new Set());
  const [inviting, setInviting] = useState(null);
  const canInvite = session.can(HELPERS);
  const mayInvite = (u) =>
    !(session.role === 'helpdesk' && ['admin', 'super_admin'].includes(u.role)) &&
    !(u.role === 'super_admin' && session.role !== 'super_admin');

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
  useEffect(() => setSelected(new Set()), [paged.page]);
  const reloadAll = () => {
    loadStats();
    paged.reload();
  };
  useLive(['totp.changed', 'users.changed'], reloadAll);

  const columns = [
    { key: 'username', label: t('totp.col.user') },
    { key: 'email', label: t('totp.col.email'), render: (u) => u.email || html`<span class="muted">${t('totp.noEmail')}</span>` },
    { key: 'role', label: t('totp.col.role'), render: (u) => roleLabel(u.role) },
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
      // An invitation is as strong as a reset: helpdesk may not invite administrators.
      render: (u) =>
        mayInvite(u)
          ? html`<button type="button" class="btn small" onClick=${() => setInviting([u])}
              aria-label=${t('totp.inviteNamed', { name: u.username })}>
              ${u.invite_status === 'sent' ? t('totp.resend') : t('totp.invite.action')}
            </button>`
          : null,
    });
  }

  const inviteSelected = () => setInviting(paged.rows.filter((r) => selected.has(r.id) && mayInvite(r)));
  return html`<section class="stack totp">
    <${PageHeader} title=${t('totp.title')} subtitle=${t('totp.subtitle')} />
    ${statsError
      ? html`<div class="card"><${ErrorState} message=${statsError.message} onRetry=${loadStats} /></div>`
      : stats
        ? html`<${Coverage} stats=${stats} />`
        : html`<div class="grid cols-3 totp-stats" aria-busy="true">
            ${[0, 1, 2].map((i) => html`<div class="card stat" key=${i}><div class="skeleton-line"></div></div>`)}
          </div>`}
    <h2 class="section-title">${t('totp.pendingTitle')}</h2>
    <${DataTable}
      columns=${columns}
      rows=${paged.rows}
      rowKey=${(u) => u.id}
      loading=${paged.loading}
      error=${paged.error}
      onRetry=${paged.reload}
      selectable=${canInvite}
      selected=${selected}
      onSelect=${setSelected}
      batch=${html`<button type="button" class="btn small primary" onClick=${inviteSelected}>
        ${t('totp.inviteSelected', { n: fmtNumber(selected.size) })}</button>`}
      pager=${pagerOf(paged)}
      empty=${{ title: t('totp.emptyTitle'), text: t('totp.emptyText') }}
    />
    <${InviteDialog}
      session=${session}
      users=${inviting}
      onClose=${() => {
        setInviting(null);
        setSelected(new Set());
      }}
      onDone=${reloadAll}
    />
  </section>`;
}
