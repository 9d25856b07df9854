import { html, useState, useEffect } from '../lib.js';
import { api } from '../api.js';
import { t, fmtDateTime, fmtNumber } from '../i18n.js';
import {
  PageHeader, Card, Tabs, Dialog, SecretOnce, Loading, ErrorState, confirm, toast,
} from '../ui/index.js';
import {
  useResource, useForm, TextField, AreaField, CheckField, ChoiceField, FormGrid, Actions,
  RunButton, attempt, Outcome, CheckList, saveText, readFileText, errText, SecretCleared,
} from './kit-c.js';

// Field lists of the plain settings groups: [key, kind, options?]. Labels are settings.<group>.<key>.
const GROUPS = {
  general: [
    ['site_name', 'text'], ['site_url', 'url'],
    ['default_language', 'choice', ['zh-CN', 'en-US']], ['session_timeout', 'number'],
    ['allow_self_register', 'flag'], ['enable_audit_log', 'flag'],
  ],
  security: [
    ['login_fail_threshold', 'number'], ['lock_duration_minutes', 'number'],
    ['admin_force_mfa', 'flag'], ['user_force_mfa', 'flag'],
    ['totp_period', 'number'], ['totp_skew', 'number'], ['totp_key_length', 'number'],
  ],
  email: [
    ['smtp_host', 'text'], ['smtp_port', 'number'], ['smtp_user', 'text'], ['smtp_password', 'secret'],
    ['smtp_from_name', 'text'], ['smtp_from_address', 'email'], ['smtp_use_tls', 'flag'],
    ['bind_invite_lang_mode', 'choice', ['zh-CN', 'en-US', 'bilingual']],
    ['business_card', 'area'], ['business_logo', 'text'],
    ['dkim_enabled', 'flag'], ['dkim_domain', 'text'], ['dkim_selector', 'text'],
    ['dkim_private_key', 'secretArea'],
  ],
  sms: [
    ['enabled', 'flag'], ['provider', 'choice', ['generic', 'aliyun']], ['endpoint', 'url'],
    ['api_key', 'text'], ['api_secret', 'secret'], ['auth_token', 'secret'], ['auth_header', 'text'],
    ['sender', 'text'], ['template_code', 'text'], ['timeout_sec', 'number'],
    ['aliyun_sign_name', 'text'], ['aliyun_endpoint', 'url'],
  ],
  'auth-app': [
    ['ios_name', 'text'], ['ios_url', 'url'], ['android_name', 'text'], ['android_url', 'url'],
    ['include_in_email', 'flag'],
  ],
  theme: [
    ['default_theme', 'choice', ['light', 'dark']],
    ['theme_color', 'choice', ['emerald', 'blue', 'indigo', 'violet', 'amber', 'rose', 'slate']],
    ['allow_user_custom_theme', 'flag'],
  ],
};

const SECRET_KINDS = ['secret', 'secretArea'];
const ns = (group) => 'settings.' + group.replace('-', '');

function valueFor(kind, v) {
  if (kind === 'number') return Number(v) || 0;
  if (kind === 'flag') return !!v;
  return v ?? '';
}

function GroupField({ group, field, form, set }) {
  const [key, kind, options] = field;
  const label = t(`${ns(group)}.${key}`);
  if (kind === 'flag') return html`<${CheckField} name=${key} label=${label} checked=${form[key]} onChange=${set(key)} />`;
  if (kind === 'choice') {
    // A stored value outside the list is kept selectable rather than silently replaced.
    const values = options.includes(form[key]) || !form[key] ? options : [...options, form[key]];
    return html`<${ChoiceField} name=${key} label=${label} value=${form[key]} onChange=${set(key)}
      options=${values.map((v) => ({ value: v, label: options.includes(v) ? t(`${ns(group)}.option.${v}`) : v }))} />`;
  }
  if (kind === 'area') return html`<${AreaField} name=${key} label=${label} value=${form[key]} onChange=${set(key)} rows=${3} />`;
  if (kind === 'secretArea') {
    return html`<${AreaField} name=${key} label=${label} value=${form[key]} onChange=${set(key)} rows=${3}
      hint=${t('settings.kit.secretKeep')} placeholder="-----BEGIN PRIVATE KEY-----" />`;
  }
  if (kind === 'secret') {
    return html`<${TextField} name=${key} type="password" autocomplete="new-password" label=${label} value=${form[key]}
      onChange=${set(key)} hint=${t('settings.kit.secretKeep')} />`;
  }
  return html`<${TextField} name=${key} type=${kind} label=${label} value=${form[key]} onChange=${set(key)} />`;
}

// One settings group: loads, edits and saves all of its keys together (the server stores a group
// as a whole). Write-only secrets start blank, and blank keeps the stored value.
function GroupTab({ group, children, after }) {
  const fields = GROUPS[group];
  const res = useResource(() => api.get('/settings/' + group), [group]);
  const [form, set, setForm] = useForm(null);
  const [cleared, setCleared] = useState(false);
  useEffect(() => {
    if (!res.data) return;
    const f = {};
    for (const [key, kind] of fields) f[key] = SECRET_KINDS.includes(kind) ? '' : res.data[key] ?? '';
    setForm(f);
  }, [res.data]);
  if (res.error && !res.data) return html`<${ErrorState} message=${errText(res.error)} onRetry=${res.reload} />`;
  if (!form) return html`<${Loading} />`;
  const save = async () => {
    const body = {};
    for (const [key, kind] of fields) body[key] = valueFor(kind, form[key]);
    const r = await attempt(() => api.post('/settings/' + group, body), t('settings.saved'));
    if (!r) return;
    setCleared(!!r.secret_cleared);
    res.reload();
  };
  return html`<${Card} title=${t(`${ns(group)}.title`)}>
    ${children}
    <form class="kc-form" onSubmit=${(e) => e.preventDefault()} aria-label=${t(`${ns(group)}.title`)} data-group=${group}>
      <${FormGrid}>
        ${fields.map((f) => html`<${GroupField} group=${group} field=${f} form=${form} set=${set} />`)}
      <//>
      <${SecretCleared} show=${cleared} />
      <${Actions}><${RunButton} name="save" label=${t('settings.action.save')} onRun=${save} /><//>
    </form>
    ${after ? after(res.data, form) : null}
  <//>`;
}

// Sends one test message and shows the server's exact answer, error included.
function TestSender({ group, field, type, path, body }) {
  const [to, setTo] = useState('');
  const [result, setResult] = useState(null);
  const send = async () => {
    setResult(null);
    try {
      const r = await api.post(path, { ...body(), [field]: to.trim() });
      setResult({ ok: true, text: (r && r.message) || t(`${ns(group)}.testSent`) });
    } catch (e) {
      setResult({ ok: false, text: errText(e) });
    }
  };
  return html`<section class="kc-result" aria-label=${t(`${ns(group)}.testTitle`)}>
    <h3 class="kc-subhead">${t(`${ns(group)}.testTitle`)}</h3>
    <div class="kc-inline">
      <${TextField} name=${field} type=${type} label=${t(`${ns(group)}.testTo`)} value=${to} onChange=${setTo} />
      <${RunButton} name="send-test" kind="secondary" label=${t(`${ns(group)}.testSend`)} onRun=${send} />
    </div>
    <${Outcome} result=${result} />
  </section>`;
}

function EmailTab() {
  return html`<${GroupTab} group="email" after=${(data, form) => html`
    ${data && (data.dkim_dns_name || data.dmarc_record)
      ? html`<dl class="kc-facts" aria-label=${t('settings.email.dnsTitle')}>
          ${data.dkim_dns_name ? html`<dt>${t('settings.email.dkimRecord')}</dt>
            <dd class="kc-mono kc-wrap">${data.dkim_dns_name} TXT "${data.dkim_public_key}"</dd>` : null}
          ${data.dmarc_record ? html`<dt>${t('settings.email.dmarcRecord')}</dt>
            <dd class="kc-mono kc-wrap">_dmarc.${form.dkim_domain} TXT "${data.dmarc_record}"</dd>` : null}
        </dl>`
      : null}
    <${TestSender} group="email" field="test_address" type="email" path="/settings/email/test"
      body=${() => ({
        smtp_host: form.smtp_host, smtp_port: Number(form.smtp_port) || 0, smtp_user: form.smtp_user,
        smtp_password: form.smtp_password, smtp_from_name: form.smtp_from_name,
        smtp_from_address: form.smtp_from_address, smtp_use_tls: !!form.smtp_use_tls,
        dkim_enabled: !!form.dkim_enabled, dkim_domain: form.dkim_domain, dkim_selector: form.dkim_selector,
        dkim_private_key: form.dkim_private_key, business_card: form.business_card, business_logo: form.business_logo,
      })} />`} />`;
}

function SmsTab() {
  return html`<${GroupTab} group="sms" after=${() => html`
    <p class="kc-muted">${t('settings.sms.testNote')}</p>
    <${TestSender} group="sms" field="test_phone" type="tel" path="/settings/sms/test" body=${() => ({})} />`} />`;
}

function AuthAppTab() {
  return html`<${GroupTab} group="auth-app" after=${(data) => html`
    ${data && (data.ios_qr_code || data.android_qr_code)
      ? html`<div class="kc-qr-row">
          ${['ios', 'android'].filter((p) => data[p + '_qr_code']).map((p) => html`<figure class="kc-qr">
            <img src=${data[p + '_qr_code']} width="180" height="180" alt=${t('settings.authapp.qrAlt', { name: data[p + '_name'] || p })} />
            <figcaption>${data[p + '_name'] || t('settings.authapp.' + p + '_url')}</figcaption>
          </figure>`)}
        </div>`
      : null}`} />`;
}

function CertSummary({ title, cert }) {
  if (!cert) return null;
  return html`<div class="kc-cert">
    <h4>${title}</h4>
    <dl class="kc-facts">
      <dt>${t('settings.https.subject')}</dt><dd class="kc-wrap">${cert.subject}</dd>
      <dt>${t('settings.https.issuer')}</dt><dd class="kc-wrap">${cert.issuer}</dd>
      <dt>${t('settings.https.validity')}</dt><dd>${fmtDateTime(cert.not_before)} – ${fmtDateTime(cert.not_after)}</dd>
      ${cert.dns_names && cert.dns_names.length
        ? html`<dt>${t('settings.https.names')}</dt><dd class="kc-wrap">${cert.dns_names.join(', ')}</dd>`
        : null}
    </dl>
  </div>`;
}

// Dialog forms of the certificate actions: [field, kind, default].
const CERT_FORMS = {
  rootCa: { path: '/settings/https/root-ca', fields: [['common_name', 'text', ''], ['organization', 'text', ''], ['valid_days', 'number', 3650], ['domain', 'text', ''], ['dns_names', 'text', ''], ['ip_addresses', 'text', '']] },
  importCa: { path: '/settings/https/import-ca', fields: [['cert_pem', 'area', ''], ['key_pem', 'area', '']] },
  serverCert: { path: '/settings/https/server-cert', fields: [['domain', 'text', ''], ['dns_names', 'text', ''], ['port', 'number', 8443], ['valid_days', 'number', 825]] },
  importCert: { path: '/settings/https/import', fields: [['cert_pem', 'area', ''], ['key_pem', 'area', ''], ['domain', 'text', ''], ['port', 'number', 8443]] },
};

function CertDialog({ kind, port, onClose, onDone }) {
  const spec = CERT_FORMS[kind];
  const [form, set] = useForm(Object.fromEntries(spec.fields.map(([k, , d]) => [k, k === 'port' ? port || d : d])));
  const [error, setError] = useState('');
  const submit = async () => {
    const body = {};
    for (const [k, type] of spec.fields) body[k] = type === 'number' ? Number(form[k]) || 0 : form[k];
    try {
      const r = await api.post(spec.path, body);
      toast(t('settings.https.done.' + kind));
      onDone(r);
    } catch (e) {
      setError(errText(e));
    }
  };
  return html`<${Dialog} open=${true} onClose=${onClose} title=${t('settings.https.action.' + kind)}
    footer=${html`<button type="button" class="btn" onClick=${onClose}>${t('settings.action.cancel')}</button>
      <${RunButton} name="submit-cert" label=${t('settings.https.action.' + kind)} onRun=${submit} />`}>
    <form class="kc-form" onSubmit=${(e) => e.preventDefault()}>
      <p class="kc-muted">${t('settings.https.explain.' + kind)}</p>
      <${FormGrid}>
        ${spec.fields.map(([k, type]) => (type === 'area'
          ? html`<${AreaField} name=${k} label=${t('settings.https.field.' + k)} value=${form[k]} onChange=${set(k)} rows=${6} />`
          : html`<${TextField} name=${k} type=${type} label=${t('settings.https.field.' + k)} value=${form[k]} onChange=${set(k)}
              hint=${k === 'dns_names' ? t('settings.https.field.dnsHint') : ''} />`))}
      <//>
      ${error ? html`<p class="kc-error" role="alert">${error}</p>` : null}
    </form>
  <//>`;
}

function HttpsTab({ session }) {
  const res = useResource(() => api.get('/settings/https'), []);
  const [dialog, setDialog] = useState('');
  const [notice, setNotice] = useState('');
  const [port, setPort] = useState('');
  useEffect(() => res.data && setPort(res.data.port || 8443), [res.data]);
  if (res.error && !res.data) return html`<${ErrorState} message=${errText(res.error)} onRetry=${res.reload} />`;
  const s = res.data;
  if (!s) return html`<${Loading} />`;
  const done = (r) => {
    setDialog('');
    setNotice(r && r.name_constrained === false ? t('settings.https.rootUnconstrained') : (r && r.warning) || '');
    res.reload();
  };
  // Replacing a stored root or server certificate asks first, naming what is replaced.
  const begin = async (kind) => {
    const root = kind === 'rootCa' || kind === 'importCa';
    const current = root ? s.root_certificate : s.certificate;
    if (current || (root ? s.has_root_ca : s.has_certificate)) {
      const ok = await confirm({
        title: t('settings.https.replaceTitle'),
        message: t(root ? 'settings.https.replaceRoot' : 'settings.https.replaceServer', {
          subject: (current && current.subject) || '—',
        }),
        confirmLabel: t('settings.https.action.' + kind),
        danger: true,
      });
      if (!ok) return;
    }
    setDialog(kind);
  };
  const exportCa = async () => {
    const r = await attempt(() => api.get('/settings/https/export-ca'));
    if (r === undefined) return;
    saveText('mfa-root-ca.pem', r.root_cert_pem, 'application/x-pem-file');
  };
  const switchHttps = async (enable) => {
    if (enable) {
      const ok = await confirm({
        title: t('settings.https.enableTitle'),
        message: t('settings.https.enableMessage', { port: Number(port) || 8443 }),
        confirmLabel: t('settings.https.action.enable'),
      });
      if (!ok) return;
    }
    const r = await attempt(() => api.post('/settings/https', { enabled: enable, port: Number(port) || 0, confirm: enable }), enable ? t('settings.https.enabled') : t('settings.https.disabled'));
    if (r === undefined) return;
    if (r && r.https_url) setNotice(t('settings.https.newUrl', { url: r.https_url }));
    res.reload();
  };
  const listener = s.running ? 'running' : s.last_error ? 'error' : 'stopped';
  const checks = [
    { key: 'enabled', name: t('settings.https.state'), state: s.enabled ? 'ok' : 'skipped',
      badge: s.enabled ? t('settings.https.on') : t('settings.https.off') },
    { key: 'running', name: t('settings.https.listener'), state: { running: 'ok', error: 'failed', stopped: 'skipped' }[listener],
      badge: t('settings.https.listenerState.' + listener), detail: s.last_error || (s.running ? s.https_url : '') || '' },
    { key: 'mode', name: t('settings.https.mode'), state: s.has_certificate ? 'ok' : 'skipped',
      badge: t('settings.https.modes.' + (s.mode || 'disabled')), detail: s.domain || '' },
  ];
  return html`<${Card} title=${t('settings.https.title')}>
    <${CheckList} label=${t('settings.https.title')} items=${checks} />
    ${notice ? html`<p class="kc-callout" role="status">${notice}</p>` : null}
    <div class="kc-columns">
      <${CertSummary} title=${t('settings.https.serverCert')} cert=${s.certificate} />
      <${CertSummary} title=${t('settings.https.rootCert')} cert=${s.root_certificate} />
    </div>
    <div class="kc-inline">
      <${TextField} name="https_port" type="number" label=${t('settings.https.port')} value=${port} onChange=${setPort} />
      ${s.enabled
        ? html`<${RunButton} name="disable-https" kind="secondary" label=${t('settings.https.action.disable')} onRun=${() => switchHttps(false)} />`
        : html`<${RunButton} name="enable-https" label=${t('settings.https.action.enable')} onRun=${() => switchHttps(true)}
            disabled=${!s.has_certificate} />`}
    </div>
    ${!s.has_certificate ? html`<p class="kc-muted">${t('settings.https.needCert')}</p>` : null}
    <${Actions}>
      <button type="button" class="btn" onClick=${() => begin('rootCa')}>${t('settings.https.action.rootCa')}</button>
      ${session && session.role === 'super_admin'
        ? html`<button type="button" class="btn" onClick=${() => begin('importCa')}>${t('settings.https.action.importCa')}</button>`
        : null}
      <button type="button" class="btn" disabled=${!s.has_root_ca} onClick=${exportCa}>${t('settings.https.action.exportCa')}</button>
      <button type="button" class="btn" disabled=${!s.has_root_ca} onClick=${() => begin('serverCert')}>${t('settings.https.action.serverCert')}</button>
      <button type="button" class="btn" onClick=${() => begin('importCert')}>${t('settings.https.action.importCert')}</button>
    <//>
    ${dialog ? html`<${CertDialog} kind=${dialog} port=${Number(port)} onClose=${() => setDialog('')} onDone=${done} />` : null}
  <//>`;
}

function ApiKeyTab() {
  const res = useResource(() => api.get('/settings/apikey'), []);
  const [fresh, setFresh] = useState('');
  const rotate = async () => {
    const word = t('settings.apikey.word');
    const ok = await confirm({
      title: t('settings.apikey.rotateTitle'),
      message: t('settings.apikey.rotateMessage', { key: (res.data && res.data.api_key_masked) || '', word }),
      confirmLabel: t('settings.apikey.rotate'),
      danger: true,
      typeWord: word,
    });
    if (!ok) return;
    const r = await attempt(() => api.post('/settings/apikey/rotate'));
    if (r === undefined) return;
    setFresh(r.api_key);
    res.reload();
  };
  return html`<${Card} title=${t('settings.apikey.title')}>
    <p class="kc-muted">${t('settings.apikey.text')}</p>
    ${res.error && !res.data ? html`<${ErrorState} message=${errText(res.error)} onRetry=${res.reload} />` : null}
    ${res.data
      ? html`<dl class="kc-facts"><dt>${t('settings.apikey.current')}</dt>
          <dd class="kc-mono" data-field="api-key-masked">${res.data.api_key_masked || t('settings.apikey.none')}</dd></dl>`
      : null}
    ${fresh ? html`<div data-testid="api-key-once"><${SecretOnce} label=${t('settings.apikey.new')} value=${fresh} /></div>` : null}
    <${Actions}>
      <${RunButton} name="rotate" kind="danger" label=${t('settings.apikey.rotate')} onRun=${rotate} />
    <//>
  <//>`;
}

function BackupTab() {
  const [made, setMade] = useState(null);
  const [exportError, setExportError] = useState('');
  const [restore, set, setRestore] = useForm({ file: null, password: '', code: '', force: false });
  const [outcome, setOutcome] = useState(null);
  const exportNow = async () => {
    setExportError('');
    try {
      const r = await api.post('/system/backup/export');
      saveText(r.filename, r.content, 'application/octet-stream');
      setMade(r);
    } catch (e) {
      setExportError(errText(e));
    }
  };
  const restoreNow = async () => {
    setOutcome(null);
    if (!restore.file || !restore.password || !restore.code) {
      setOutcome({ ok: false, text: t('settings.backup.incomplete') });
      return;
    }
    const word = t('settings.backup.word');
    const ok = await confirm({
      title: t('settings.backup.restoreTitle'),
      message: t('settings.backup.restoreMessage', { file: restore.file.name, word }),
      confirmLabel: t('settings.backup.restore'),
      danger: true,
      typeWord: word,
    });
    if (!ok) return;
    try {
      const content = (await readFileText(restore.file)).trim();
      const r = await api.post('/system/backup/restore', {
        content, password: restore.password, code: restore.code.trim(), force: restore.force,
      });
      setOutcome({ ok: true, text: t('settings.backup.restored', { count: fmtNumber(r.record_count), sha: r.sha256 }) });
      setRestore({ file: null, password: '', code: '', force: false });
    } catch (e) {
      setOutcome({ ok: false, text: errText(e) });
    }
  };
  return html`<div class="kc-columns">
    <${Card} title=${t('settings.backup.exportTitle')}>
      <p class="kc-muted">${t('settings.backup.exportText')}</p>
      <${Actions}><${RunButton} name="export-backup" label=${t('settings.backup.export')} onRun=${exportNow} /><//>
      ${made
        ? html`<dl class="kc-facts" role="status">
            <dt>${t('settings.backup.file')}</dt><dd class="kc-mono kc-wrap">${made.filename}</dd>
            <dt>${t('settings.backup.records')}</dt><dd>${fmtNumber(made.record_size)}</dd>
            <dt>SHA-256</dt><dd class="kc-mono kc-wrap">${made.sha256}</dd>
            <dt>${t('settings.backup.created')}</dt><dd>${fmtDateTime(made.created_at)}</dd>
          </dl>`
        : null}
      ${exportError ? html`<${Outcome} result=${{ ok: false, text: exportError }} />` : null}
    <//>
    <${Card} title=${t('settings.backup.restoreTitle')}>
      <p class="kc-warn-text">${t('settings.backup.restoreText')}</p>
      <form class="kc-form" onSubmit=${(e) => e.preventDefault()}>
        <${FormGrid}>
          <div class="field kc-wide">
            <label for="kc-backup-file">${t('settings.backup.fileLabel')}</label>
            <input id="kc-backup-file" type="file" accept=".mfabak,text/plain"
              onChange=${(e) => set('file')(e.target.files[0] || null)} />
          </div>
          <${TextField} name="password" type="password" autocomplete="current-password" label=${t('settings.backup.password')}
            value=${restore.password} onChange=${set('password')} />
          <${TextField} name="code" label=${t('settings.backup.code')} value=${restore.code} onChange=${set('code')}
            hint=${t('settings.backup.codeHint')} />
          <${CheckField} name="force" label=${t('settings.backup.force')} checked=${restore.force}
            onChange=${set('force')} hint=${t('settings.backup.forceHint')} />
        <//>
        <${Actions}><${RunButton} name="restore-backup" kind="danger" label=${t('settings.backup.restore')} onRun=${restoreNow} /><//>
        <${Outcome} result=${outcome} />
      </form>
    <//>
  </div>`;
}

// The groups, HTTPS and backups are installation-wide; the API key is the caller's enterprise's.
const INSTALLATION_TABS = ['general', 'security', 'email', 'sms', 'auth-app', 'theme', 'https'];

function tabsFor(session) {
  if (!session) return [...INSTALLATION_TABS, 'apikey'];
  const tabs = session.installationAdmin ? [...INSTALLATION_TABS, 'apikey'] : ['apikey'];
  // A backup holds, and a restore replaces, every enterprise's data.
  if (session.role === 'super_admin') tabs.push('backup');
  return tabs;
}

export default function SettingsPage({ session }) {
  const TABS = tabsFor(session);
  const [picked, setTab] = useState(TABS[0]);
  const tab = TABS.includes(picked) ? picked : TABS[0];
  let body;
  if (tab === 'email') body = html`<${EmailTab} />`;
  else if (tab === 'sms') body = html`<${SmsTab} />`;
  else if (tab === 'auth-app') body = html`<${AuthAppTab} />`;
  else if (tab === 'https') body = html`<${HttpsTab} session=${session} />`;
  else if (tab === 'apikey') body = html`<${ApiKeyTab} />`;
  else if (tab === 'backup') body = html`<${BackupTab} />`;
  else if (tab === 'security') {
    body = html`<${GroupTab} group="security"><p class="kc-callout">${t('settings.security.note')}</p><//>`;
  } else body = html`<${GroupTab} group=${tab} />`;
  return html`<div class="page kc-page">
    <${PageHeader} title=${t('settings.title')} subtitle=${t('settings.subtitle')} />
    <${Tabs} tabs=${TABS.map((id) => ({ id, label: t('settings.tab.' + id.replace('-', '')) }))} active=${tab} onChange=${setTab} />
    <div key=${tab}>${body}</div>
  </div>`;
}
