// Region security: the countries from which second-factor requests are accepted, and the
// attempts that were refused or failed. The on/off switch is one for the whole installation,
// so only a super administrator sees it; everyone else edits their enterprise's list.
import { html, useState, useEffect, useMemo, useCallback } from '../lib.js';
import { api } from '../api.js';
import { t, fmtDateTime, fmtNumber, getLang } from '../i18n.js';
import { useExport, pagerOf } from './list-tools.js';
import {
  PageHeader, Card, FilterBar, SearchInput, FilterSelect, DataTable, usePaged, Badge, Toggle,
  Loading, ErrorState, toast, confirm,
} from '../ui/index.js';

const EVENT_TYPES = ['totp', 'push', 'sms', 'email'];
const RESULT_KIND = { blocked: 'error', failed: 'error', rejected: 'warn', expired: 'muted' };

function countryName(c) {
  if (!c) return '';
  return getLang() === 'zh-CN' && c.name_zh ? c.name_zh : c.name;
}

function matches(c, q) {
  if (!q) return true;
  const needle = q.toLowerCase();
  return c.code.toLowerCase().includes(needle) || (c.name || '').toLowerCase().includes(needle)
    || (c.name_zh || '').includes(q);
}

function sameSet(a, b) {
  if (a.length !== b.length) return false;
  const s = new Set(a);
  return b.every((x) => s.has(x));
}

function CountryPicker({ countries, selected, onChange, disabled }) {
  const [query, setQuery] = useState('');
  const byCode = useMemo(() => new Map(countries.map((c) => [c.code, c])), [countries]);
  const shown = useMemo(() => countries.filter((c) => matches(c, query.trim())), [countries, query]);
  const chosen = new Set(selected);
  const toggle = (code) => onChange(chosen.has(code) ? selected.filter((c) => c !== code) : [...selected, code]);

  return html`<div class="country-picker">
    <div class="chips" aria-live="polite" aria-label=${t('region.config.selected')}>
      ${selected.length === 0 && html`<span class="muted">${t('region.config.noneSelected')}</span>`}
      ${selected.map((code) => html`<span class="chip">
        <span class="mono">${code}</span> ${countryName(byCode.get(code))}
        <button type="button" class="chip-remove" disabled=${disabled} onClick=${() => toggle(code)}
          aria-label=${t('region.config.remove', { name: countryName(byCode.get(code)) || code })}>×</button>
      </span>`)}
    </div>
    <${SearchInput} value=${query} onInput=${setQuery} placeholder=${t('region.config.search')} />
    <ul class="country-list" role="group" aria-label=${t('region.config.countries')}>
      ${shown.map((c) => html`<li>
        <label>
          <input type="checkbox" checked=${chosen.has(c.code)} disabled=${disabled} onChange=${() => toggle(c.code)} />
          <span class="mono">${c.code}</span> ${countryName(c)}
        </label>
      </li>`)}
      ${shown.length === 0 && html`<li class="muted">${t('region.config.noMatch', { q: query })}</li>`}
    </ul>
  </div>`;
}

function ConfigCard({ superAdmin }) {
  const [state, setState] = useState({ loading: true, error: null });
  const [countries, setCountries] = useState([]);
  const [saved, setSaved] = useState({ enabled: false, codes: [] });
  const [enabled, setEnabled] = useState(false);
  const [codes, setCodes] = useState([]);
  const [saving, setSaving] = useState(false);

  const load = useCallback(async () => {
    setState({ loading: true, error: null });
    try {
      const [config, dict] = await Promise.all([
        api.get('/region-security/config'), api.get('/region-security/countries')]);
      const list = (config.allowed_countries || []).slice().sort();
      setCountries(dict.list || []);
      setSaved({ enabled: !!config.enabled, codes: list });
      setEnabled(!!config.enabled);
      setCodes(list);
      setState({ loading: false, error: null });
    } catch (e) {
      setState({ loading: false, error: e.message });
    }
  }, []);
  useEffect(() => { load(); }, [load]);

  const dirty = enabled !== saved.enabled || !sameSet(codes, saved.codes);

  async function save() {
    // Switching the rule on refuses requests for every enterprise at once: ask first.
    if (enabled && !saved.enabled && !(await confirm({
      title: t('region.config.confirmTitle'),
      message: t('region.config.confirmText', { n: fmtNumber(codes.length) }),
      confirmLabel: t('region.config.confirmOk'),
      danger: true,
    }))) return;
    setSaving(true);
    try {
      await api.post('/region-security/config', { enabled, allowed_countries: codes });
      setSaved({ enabled, codes: codes.slice() });
      toast(t('region.config.saved'));
    } catch (e) {
      toast(e.message, 'error');
    } finally {
      setSaving(false);
    }
  }

  if (state.loading) return html`<${Card} title=${t('region.config.title')}><${Loading} /><//>`;
  if (state.error) return html`<${Card} title=${t('region.config.title')}><${ErrorState} message=${state.error} onRetry=${load} /><//>`;

  const actions = html`
    <button type="button" class="btn" disabled=${!dirty || saving} onClick=${() => { setEnabled(saved.enabled); setCodes(saved.codes); }}>${t('region.config.reset')}</button>
    <button type="button" class="btn primary" disabled=${!dirty || saving || codes.length === 0} onClick=${save}>${t('region.config.save')}</button>`;

  return html`<${Card} title=${t('region.config.title')} actions=${actions}>
    <div class="stack">
      ${superAdmin
        ? html`<${Toggle} checked=${enabled} onChange=${setEnabled} label=${t('region.config.switch')} />
          <p class="muted">${t('region.config.switchHint')}</p>`
        : html`<p>
            <${Badge} kind=${saved.enabled ? 'ok' : 'muted'} text=${saved.enabled ? t('region.config.on') : t('region.config.off')} />
            <span class="muted"> ${t('region.config.switchSuperOnly')}</span>
          </p>`}
      <p>${t('region.config.listIntro')}</p>
      <${CountryPicker} countries=${countries} selected=${codes} onChange=${setCodes} disabled=${saving} />
      ${codes.length === 0 && html`<div class="notice warn" role="alert">${t('region.config.emptyList')}</div>`}
      ${dirty && html`<p class="muted" role="status">${t('region.config.unsaved')}</p>`}
    </div>
  <//>`;
}

function EventsCard() {
  const [type, setType] = useState('');
  const [exporting, exportCsv] = useExport('/region-security/events/export');
  const query = type ? { auth_type: type } : {};
  const paged = usePaged(async ({ page, pageSize }) => {
    const data = await api.get('/region-security/events', { ...query, page, page_size: pageSize });
    return { items: data.list || [], total: data.total || 0 };
  }, [type]);

  const columns = [
    { key: 'created_at', label: t('region.events.time'), className: 'nowrap', render: (r) => fmtDateTime(r.created_at) },
    { key: 'username', label: t('region.events.username') },
    { key: 'auth_type', label: t('region.events.authType'), render: (r) => t(`region.type.${r.auth_type}`) },
    {
      key: 'result', label: t('region.events.result'),
      render: (r) => html`<${Badge} kind=${RESULT_KIND[r.result] || 'muted'} text=${t(`region.result.${r.result}`)} />`,
    },
    { key: 'country_code', label: t('region.events.country'), className: 'mono', render: (r) => (r.country_code && r.country_code !== '0' ? r.country_code : html`<span class="muted">${t('region.events.noCountry')}</span>`) },
    { key: 'client_ip', label: t('region.events.clientIp'), className: 'mono nowrap' },
    { key: 'reason', label: t('region.events.reason'), className: 'cell-clip', render: (r) => r.detail || r.block_reason || '' },
  ];

  const actions = html`<button type="button" class="btn" disabled=${exporting}
    onClick=${() => exportCsv(query, t('region.events.exportFailed'))}>
    ${exporting ? t('region.events.exporting') : t('region.events.export')}</button>`;
  return html`<${Card} title=${t('region.events.title')} actions=${actions}>
    <p class="muted">${paged.loading ? t('region.events.introLoading') : t('region.events.intro', { n: fmtNumber(paged.total) })}</p>
    <${FilterBar}>
      <${FilterSelect} label=${t('region.events.authType')} value=${type} onChange=${setType}
        options=${[{ value: '', label: t('region.events.all') }, ...EVENT_TYPES.map((v) => ({ value: v, label: t(`region.type.${v}`) }))]} />
    <//>
    <${DataTable} columns=${columns} rows=${paged.rows} loading=${paged.loading} error=${paged.error}
      onRetry=${paged.reload} pager=${pagerOf(paged)} rowKey=${(r) => r.id}
      empty=${{ title: t('region.events.emptyTitle'), text: t('region.events.emptyText') }} />
  <//>`;
}

export default function RegionSecurityPage({ session }) {
  return html`
    <${PageHeader} title=${t('region.title')} subtitle=${t('region.subtitle')} />
    <${ConfigCard} superAdmin=${session.role === 'super_admin'} />
    <${EventsCard} />`;
}
