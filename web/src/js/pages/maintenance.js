import { html, useState, useEffect } from '../lib.js';
import { api } from '../api.js';
import { t, fmtDateTime, fmtNumber, getLang, timeZoneName } from '../i18n.js';
import {
  PageHeader, Card, Badge, DataTable, Progress, Loading, ErrorState, confirm,
  usePaged,
} from '../ui/index.js';
import {
  useResource, useForm, TextField, AreaField, CheckField, ChoiceField, FormGrid, Actions,
  RunButton, attempt, errText, pagerOf,
} from './kit-c.js';

const pad = (n) => String(n).padStart(2, '0');

// Stored times carry an offset; the input shows them in the browser's zone.
export function toLocalInput(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function fromLocalInput(value) {
  if (!value) return '';
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? '' : d.toISOString();
}

const FLAGS = ['enabled', 'block_login', 'allow_super_admin', 'notify_email', 'notify_sms', 'notify_push'];

function Banner({ form }) {
  const en = getLang() === 'en-US';
  const title = (en && form.title_en) || form.title;
  const message = (en && form.message_en) || form.message;
  const now = Date.now();
  const start = form.start_at ? new Date(form.start_at).getTime() : NaN;
  const end = form.end_at ? new Date(form.end_at).getTime() : NaN;
  let phase = 'none';
  if (!Number.isNaN(start) && !Number.isNaN(end)) phase = now < start ? 'upcoming' : now < end ? 'active' : 'past';
  return html`<section class="kc-banner-wrap" aria-label=${t('maintenance.preview.title')}>
    <h3 class="kc-subhead">${t('maintenance.preview.title')}</h3>
    ${!title && !message
      ? html`<p class="kc-muted">${t('maintenance.preview.empty')}</p>`
      : html`<div class=${'kc-banner kc-banner-' + phase} data-testid="maintenance-banner">
          <strong>${title}</strong>
          <p class="kc-pre">${message}</p>
          ${!Number.isNaN(start) && !Number.isNaN(end)
            ? html`<p class="kc-banner-time">${t('maintenance.preview.window', { start: fmtDateTime(form.start_at), end: fmtDateTime(form.end_at) })}</p>`
            : null}
          ${form.block_login ? html`<p class="kc-banner-note">${t('maintenance.preview.blocked')}</p>` : null}
        </div>`}
    <p class="kc-muted">${form.enabled
      ? t('maintenance.preview.phase.' + phase)
      : t('maintenance.preview.disabled')}</p>
  </section>`;
}

function ConfigCard({ initial, onSaved }) {
  const toForm = (c) => ({ ...c, start_at: toLocalInput(c.start_at), end_at: toLocalInput(c.end_at) });
  const [form, set, setForm] = useForm(toForm(initial));
  useEffect(() => setForm(toForm(initial)), [initial]);
  const iso = { ...form, start_at: fromLocalInput(form.start_at), end_at: fromLocalInput(form.end_at) };
  const save = async () => {
    if (await attempt(() => api.post('/maintenance/config', {
      title: form.title, message: form.message, title_en: form.title_en, message_en: form.message_en,
      email_lang_mode: form.email_lang_mode, start_at: iso.start_at, end_at: iso.end_at,
      ...Object.fromEntries(FLAGS.map((f) => [f, !!form[f]])),
    }), t('maintenance.saved'))) onSaved();
  };
  return html`<${Card} title=${t('maintenance.config.title')}>
    <div class="kc-columns">
      <form class="kc-form" onSubmit=${(e) => e.preventDefault()} aria-label=${t('maintenance.config.title')}>
        <${FormGrid}>
          <${CheckField} name="enabled" label=${t('maintenance.field.enabled')} checked=${form.enabled} onChange=${set('enabled')} />
          <${ChoiceField} name="email_lang_mode" label=${t('maintenance.field.langMode')} value=${form.email_lang_mode}
            onChange=${set('email_lang_mode')}
            options=${['zh', 'en', 'bilingual'].map((v) => ({ value: v, label: t('maintenance.lang.' + v) }))} />
          <${TextField} name="title" label=${t('maintenance.field.title')} value=${form.title} onChange=${set('title')} wide=${true} />
          <${AreaField} name="message" label=${t('maintenance.field.message')} value=${form.message} onChange=${set('message')} rows=${3} />
          <${TextField} name="title_en" label=${t('maintenance.field.titleEn')} value=${form.title_en} onChange=${set('title_en')} wide=${true}
            hint=${form.email_lang_mode !== 'zh' ? t('maintenance.field.enRequired') : ''} />
          <${AreaField} name="message_en" label=${t('maintenance.field.messageEn')} value=${form.message_en} onChange=${set('message_en')} rows=${3} />
          <${TextField} name="start_at" type="datetime-local" label=${t('maintenance.field.start')} value=${form.start_at} onChange=${set('start_at')}
            hint=${t('common.timeZoneNote', { zone: timeZoneName() })} />
          <${TextField} name="end_at" type="datetime-local" label=${t('maintenance.field.end')} value=${form.end_at} onChange=${set('end_at')}
            hint=${t('common.timeZoneNote', { zone: timeZoneName() })} />
          <${CheckField} name="block_login" label=${t('maintenance.field.blockLogin')} checked=${form.block_login} onChange=${set('block_login')} />
          <${CheckField} name="allow_super_admin" label=${t('maintenance.field.allowSuper')} checked=${form.allow_super_admin} onChange=${set('allow_super_admin')} />
          <${CheckField} name="notify_email" label=${t('maintenance.field.notifyEmail')} checked=${form.notify_email} onChange=${set('notify_email')} />
          <${CheckField} name="notify_sms" label=${t('maintenance.field.notifySms')} checked=${form.notify_sms} onChange=${set('notify_sms')} />
          <${CheckField} name="notify_push" label=${t('maintenance.field.notifyPush')} checked=${form.notify_push} onChange=${set('notify_push')} />
        <//>
        <${Actions}><${RunButton} name="save" label=${t('maintenance.action.save')} onRun=${save} /><//>
      </form>
      <${Banner} form=${iso} />
    </div>
  <//>`;
}

const channels = (r) =>
  ['email', 'sms', 'push'].filter((c) => r['notify_' + c]).map((c) => t('maintenance.channel.' + c)).join(', ') || '—';

function Delivery({ row }) {
  const running = row.status === 'running';
  const sent = row.email_sent + row.sms_sent + row.push_sent;
  const failed = row.email_failed + row.sms_failed;
  return html`<div class="kc-outcome" role="status" aria-live="polite" data-testid="notify-result">
    <${Badge} kind=${running ? 'info' : row.status === 'done' ? (failed ? 'warn' : 'ok') : 'error'}
      text=${t('maintenance.log.state.' + row.status)} />
    ${running ? html`<${Progress} label=${t('maintenance.notify.sending', { sent: fmtNumber(sent) })} />` : null}
    <ul class="kc-counts">
      <li>${t('maintenance.notify.email', { sent: fmtNumber(row.email_sent), failed: fmtNumber(row.email_failed) })}</li>
      <li>${t('maintenance.notify.sms', { sent: fmtNumber(row.sms_sent), failed: fmtNumber(row.sms_failed) })}</li>
      <li>${t('maintenance.notify.push', { sent: fmtNumber(row.push_sent) })}</li>
    </ul>
  </div>`;
}

function NotifyCard({ config, onSent }) {
  const [logId, setLogId] = useState(0);
  const [row, setRow] = useState(null);
  const [error, setError] = useState('');
  useEffect(() => {
    if (!logId) return undefined;
    let stop = false;
    let timer = 0;
    const poll = async () => {
      try {
        const d = await api.get('/maintenance/logs', { page: 1, page_size: 10 });
        const found = (d.list || []).find((r) => r.id === logId);
        if (stop) return;
        if (found) setRow(found);
        if (!found || found.status === 'running') timer = setTimeout(poll, 1500);
        else onSent();
      } catch (e) {
        if (!stop) setError(errText(e));
      }
    };
    poll();
    return () => {
      stop = true;
      clearTimeout(timer);
    };
  }, [logId]);
  const notify = async () => {
    const ok = await confirm({
      title: t('maintenance.notify.confirmTitle'),
      message: t('maintenance.notify.confirmMessage', { title: config.title, channels: channels(config) }),
      confirmLabel: t('maintenance.action.notify'),
    });
    if (!ok) return;
    setError('');
    setRow(null);
    try {
      const r = await api.post('/maintenance/notify-now');
      setLogId(r.log_id);
    } catch (e) {
      setError(errText(e));
    }
  };
  return html`<${Card} title=${t('maintenance.notify.title')}
    actions=${html`<${RunButton} name="notify" kind="secondary" label=${t('maintenance.action.notify')} onRun=${notify}
      disabled=${!config.title} />`}>
    <p class="kc-muted">${t('maintenance.notify.text', { channels: channels(config) })}</p>
    ${config.last_notified_at
      ? html`<p class="kc-muted">${t('maintenance.notify.last', { at: fmtDateTime(config.last_notified_at) })}</p>`
      : null}
    ${row ? html`<${Delivery} row=${row} />` : null}
    ${error ? html`<p class="kc-error" role="alert">${error}</p>` : null}
  <//>`;
}

function LogsCard({ version }) {
  const list = usePaged(
    ({ page, pageSize }) =>
      api.get('/maintenance/logs', { page, page_size: pageSize }).then((d) => ({ items: d.list || [], total: d.total })),
    [version],
  );
  const columns = [
    { key: 'created_at', label: t('maintenance.log.time'), render: (r) => fmtDateTime(r.created_at) },
    { key: 'triggered_by_username', label: t('maintenance.log.by') },
    { key: 'title', label: t('maintenance.log.title') },
    { key: 'channels', label: t('maintenance.log.channels'), render: channels },
    { key: 'email', label: t('maintenance.log.email'), render: (r) => `${fmtNumber(r.email_sent)} / ${fmtNumber(r.email_failed)}` },
    { key: 'sms', label: t('maintenance.log.sms'), render: (r) => `${fmtNumber(r.sms_sent)} / ${fmtNumber(r.sms_failed)}` },
    { key: 'push_sent', label: t('maintenance.log.push'), render: (r) => fmtNumber(r.push_sent) },
    { key: 'status', label: t('maintenance.log.status'),
      render: (r) => html`<${Badge} kind=${r.status === 'done' ? 'ok' : r.status === 'running' ? 'info' : 'warn'}
        text=${t('maintenance.log.state.' + r.status)} />` },
  ];
  return html`<${Card} title=${t('maintenance.log.heading')}>
    <${DataTable} columns=${columns} rows=${list.rows} rowKey=${(r) => r.id} loading=${list.loading} pager=${pagerOf(list)}
      error=${list.error && errText(list.error)} onRetry=${list.reload}
      empty=${{ title: t('maintenance.log.emptyTitle'), text: t('maintenance.log.emptyText') }} />
  <//>`;
}

export default function MaintenancePage() {
  const cfg = useResource(() => api.get('/maintenance/config'), []);
  const [version, setVersion] = useState(0);
  const changed = () => {
    cfg.reload();
    setVersion((v) => v + 1);
  };
  return html`<div class="page kc-page">
    <${PageHeader} title=${t('maintenance.title')} subtitle=${t('maintenance.subtitle')} />
    ${cfg.error && !cfg.data ? html`<${ErrorState} message=${errText(cfg.error)} onRetry=${cfg.reload} />` : null}
    ${!cfg.data && !cfg.error ? html`<${Loading} />` : null}
    ${cfg.data
      ? html`<${ConfigCard} initial=${cfg.data} onSaved=${changed} />
          <${NotifyCard} config=${cfg.data} onSent=${changed} />
          <${LogsCard} version=${version} />`
      : null}
  </div>`;
}
