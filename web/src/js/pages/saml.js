import { html, useState, useEffect } from '../lib.js';
import { api } from '../api.js';
import { t, fmtDateTime } from '../i18n.js';
import { PageHeader, Card, Badge, Loading, ErrorState, confirm } from '../ui/index.js';
import {
  useResource, useForm, TextField, AreaField, CheckField, FormGrid, Actions, RunButton, attempt, Outcome,
  saveText, errText,
} from './kit-c.js';

const DEFAULT_NAME_ID = 'urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress';
const FLAGS = ['enabled', 'auto_create_user', 'require_signed_response', 'require_signed_assertion',
  'sign_authn_request', 'encrypt_assertion', 'enable_slo'];

const blank = {
  idp_entity_id: '', idp_sso_url: '', idp_slo_url: '', idp_certificate: '',
  name_id_format: DEFAULT_NAME_ID, assertion_lifetime: 300, enabled: true, auto_create_user: false,
  require_signed_response: true, require_signed_assertion: true, sign_authn_request: false,
  encrypt_assertion: false, enable_slo: false,
};

function fromConfig(c) {
  if (!c) return blank;
  const out = {};
  for (const k of Object.keys(blank)) out[k] = c[k] ?? blank[k];
  out.enabled = c.status === 1;
  return out;
}

function StatusCard({ status }) {
  const s = status || {};
  const item = (key, on) => html`<div class="kc-status-item">
    <span>${t('saml.status.' + key)}</span>
    <${Badge} kind=${on ? 'ok' : 'muted'} text=${on ? t('saml.status.yes') : t('saml.status.no')} />
  </div>`;
  return html`<div class="kc-status-row" aria-label=${t('saml.status.title')}>
    ${item('configured', s.configured)} ${item('enabled', s.enabled)}
    ${item('idp', s.idp_configured)} ${item('certificate', s.certificate_valid)}
  </div>`;
}

function SpCard({ cfg, status, onRegenerated }) {
  const spEntity = cfg.configured ? cfg.config.sp_entity_id : cfg.sp_entity_id;
  const acs = cfg.configured ? cfg.config.sp_acs_url : cfg.sp_acs_url;
  const cert = cfg.configured ? cfg.config.sp_certificate : '';
  const regenerate = async () => {
    const ok = await confirm({
      title: t('saml.sp.regenerateTitle'),
      message: t('saml.sp.regenerateMessage', { entity: spEntity }),
      confirmLabel: t('saml.action.regenerate'),
      danger: true,
    });
    if (!ok) return;
    if (await attempt(() => api.post('/saml/certificate/regenerate'), t('saml.sp.regenerated'))) onRegenerated();
  };
  const download = async () => {
    await attempt(() => api.download('/saml/metadata'));
  };
  return html`<${Card} title=${t('saml.sp.title')}>
    <dl class="kc-facts">
      <dt>${t('saml.sp.metadataUrl')}</dt><dd class="kc-mono kc-wrap" data-field="metadata-url">${spEntity}</dd>
      <dt>${t('saml.sp.entityId')}</dt><dd class="kc-mono kc-wrap">${spEntity}</dd>
      <dt>${t('saml.sp.acsUrl')}</dt><dd class="kc-mono kc-wrap">${acs}</dd>
      ${status && status.sso_login_url
        ? html`<dt>${t('saml.sp.loginUrl')}</dt><dd class="kc-mono kc-wrap">${status.sso_login_url}</dd>`
        : null}
      ${cfg.configured
        ? html`<dt>${t('saml.sp.updated')}</dt><dd>${fmtDateTime(cfg.config.updated_at)}</dd>`
        : null}
    </dl>
    ${cert
      ? html`<${AreaField} name="sp_certificate" label=${t('saml.sp.certificate')} value=${cert} readOnly=${true} rows=${6} />`
      : html`<p class="kc-muted">${t('saml.sp.noCertificate')}</p>`}
    <${Actions}>
      <button type="button" class="btn" disabled=${!cfg.configured} onClick=${download}>${t('saml.action.metadata')}</button>
      <button type="button" class="btn" disabled=${!cert}
        onClick=${() => saveText('sp-certificate.pem', cert, 'application/x-pem-file')}>${t('saml.action.certificate')}</button>
      <button type="button" class="btn danger" disabled=${!cfg.configured} onClick=${regenerate}>${t('saml.action.regenerate')}</button>
    <//>
  <//>`;
}

function IdpCard({ cfg, onSaved }) {
  const [form, set, setForm] = useForm(fromConfig(cfg.config));
  const [test, setTest] = useState(null);
  useEffect(() => setForm(fromConfig(cfg.config)), [cfg]);
  const save = async () => {
    if (await attempt(() => api.post('/saml/config', { ...form, assertion_lifetime: Number(form.assertion_lifetime) || 0 }), t('saml.saved'))) onSaved();
  };
  const runTest = async () => {
    try {
      const r = await api.post('/saml/test');
      // The answer {success, message} reads as an envelope without data: the text is ours.
      setTest({ ok: true, text: (r && r.message) || t('saml.test.ok') });
    } catch (e) {
      setTest({ ok: false, text: errText(e) });
    }
  };
  const remove = async () => {
    const ok = await confirm({
      title: t('saml.deleteTitle'),
      message: t('saml.deleteMessage', { entity: form.idp_entity_id }),
      confirmLabel: t('saml.action.delete'),
      danger: true,
    });
    if (!ok) return;
    if (await attempt(() => api.del('/saml/config'), t('saml.deleted'))) onSaved();
  };
  return html`<${Card} title=${t('saml.idp.title')}>
    <form class="kc-form" onSubmit=${(e) => e.preventDefault()} aria-label=${t('saml.idp.title')}>
      <${FormGrid}>
        <${TextField} name="idp_entity_id" label=${t('saml.idp.entityId')} value=${form.idp_entity_id} onChange=${set('idp_entity_id')} wide=${true} />
        <${TextField} name="idp_sso_url" type="url" label=${t('saml.idp.ssoUrl')} value=${form.idp_sso_url} onChange=${set('idp_sso_url')} placeholder="https://idp.example.com/sso" />
        <${TextField} name="idp_slo_url" type="url" label=${t('saml.idp.sloUrl')} value=${form.idp_slo_url} onChange=${set('idp_slo_url')} />
        <${AreaField} name="idp_certificate" label=${t('saml.idp.certificate')} value=${form.idp_certificate}
          onChange=${set('idp_certificate')} placeholder="-----BEGIN CERTIFICATE-----" hint=${t('saml.idp.certificateHint')} />
        <${TextField} name="name_id_format" label=${t('saml.idp.nameIdFormat')} value=${form.name_id_format} onChange=${set('name_id_format')} />
        <${TextField} name="assertion_lifetime" type="number" label=${t('saml.idp.lifetime')} value=${form.assertion_lifetime}
          onChange=${set('assertion_lifetime')} hint=${t('saml.idp.lifetimeHint')} />
        ${FLAGS.map((f) => html`<${CheckField} name=${f} label=${t('saml.flag.' + f)} hint=${t('saml.flagHint.' + f)}
          checked=${form[f]} onChange=${set(f)} />`)}
      <//>
      <${Actions}>
        ${cfg.configured
          ? html`<button type="button" class="btn danger" onClick=${remove}>${t('saml.action.delete')}</button>`
          : null}
        <${RunButton} name="test" kind="secondary" label=${t('saml.action.test')} onRun=${runTest} disabled=${!cfg.configured} />
        <${RunButton} name="save" label=${t('saml.action.save')} onRun=${save} />
      <//>
      <${Outcome} result=${test} />
    </form>
  <//>`;
}

export default function SamlPage() {
  const data = useResource(() => Promise.all([api.get('/saml/config'), api.get('/saml/status')]), []);
  const [cfg, status] = data.data || [];
  return html`<div class="page kc-page">
    <${PageHeader} title=${t('saml.title')} subtitle=${t('saml.subtitle')} />
    ${data.error && !data.data ? html`<${ErrorState} message=${errText(data.error)} onRetry=${data.reload} />` : null}
    ${!data.data && !data.error ? html`<${Loading} />` : null}
    ${cfg
      ? html`<${StatusCard} status=${status} />
          ${!cfg.configured ? html`<p class="kc-callout">${t('saml.notConfigured')}</p>` : null}
          <div class="kc-columns">
            <${IdpCard} cfg=${cfg} onSaved=${data.reload} />
            <${SpCard} cfg=${cfg} status=${status} onRegenerated=${data.reload} />
          </div>`
      : null}
  </div>`;
}
