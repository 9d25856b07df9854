import { html, useState, useEffect, useRef, useCallback, loadChart } from '../lib.js';
import { api } from '../api.js';
import { t, has, fmtNumber, fmtDateTime, fmtShortDate } from '../i18n.js';
import { getTheme, onThemeChange } from '../theme.js';
import { PageHeader, Card, Stat, Badge, DataTable, ErrorState, Tabs, useLive } from '../ui/index.js';

// The statistics answer runs a live directory test on every call, so bursts of events are folded
// into one refresh at most this often.
const LIVE_REFRESH_MS = 10000;

const HEALTH_KIND = { healthy: 'ok', error: 'error', maintenance: 'warn', unknown: 'muted' };
const CHANNELS = ['console', 'radius', 'api', 'push', 'message'];

function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// Canvas colours cannot follow CSS variables by themselves: charts are drawn again when the
// theme changes.
function useTheme() {
  const [theme, setTheme] = useState(getTheme());
  useEffect(() => onThemeChange(setTheme), []);
  return theme;
}

// One Chart.js chart. It is built once per mount (the caller keys it by theme and period) and
// later answers only replace its data, so live refreshes do not flicker.
function ChartCanvas({ config, label }) {
  const canvas = useRef(null);
  const chart = useRef(null);
  const latest = useRef(config);
  latest.current = config;
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let gone = false;
    loadChart()
      .then((Chart) => {
        if (gone || !canvas.current) return;
        chart.current = new Chart(canvas.current, latest.current);
      })
      .catch(() => !gone && setFailed(true));
    return () => {
      gone = true;
      if (chart.current) chart.current.destroy();
      chart.current = null;
    };
  }, []);
  useEffect(() => {
    if (!chart.current) return;
    chart.current.data = config.data;
    chart.current.update('none');
  }, [config]);
  if (failed) return html`<p class="dash-chart-missing">${t('dashboard.chartUnavailable')}</p>`;
  return html`<div class="chart-box"><canvas ref=${canvas} role="img" aria-label=${label}></canvas></div>`;
}

function baseOptions() {
  const text = cssVar('--muted');
  const grid = cssVar('--chart-grid');
  return {
    responsive: true,
    maintainAspectRatio: false,
    animation: false,
    plugins: { legend: { labels: { color: text } } },
    scales: {
      x: { ticks: { color: text }, grid: { color: grid } },
      y: { beginAtZero: true, ticks: { color: text, precision: 0 }, grid: { color: grid } },
    },
  };
}

// Series days arrive as YYYY-MM-DD (the server's calendar day); shown in the language's format.
function dayLabel(day) {
  const [y, m, d] = String(day).split('-').map(Number);
  if (!y || !m || !d) return String(day);
  return fmtShortDate(new Date(y, m - 1, d));
}

function outcomeConfig(series) {
  const days = series.days || [];
  const ok = cssVar('--chart-ok');
  const bad = cssVar('--chart-fail');
  return {
    type: 'bar',
    data: {
      labels: days.map((d) => dayLabel(d.date)),
      datasets: [
        { label: t('dashboard.success'), data: days.map((d) => d.success || 0), backgroundColor: ok },
        { label: t('dashboard.failure'), data: days.map((d) => d.failure || 0), backgroundColor: bad },
      ],
    },
    options: (() => {
      const o = baseOptions();
      o.scales.x.stacked = true;
      o.scales.y.stacked = true;
      return o;
    })(),
  };
}

function channelConfig(series) {
  const totals = series.channels || {};
  const palette = ['--primary', '--chart-ok', '--warn', '--chart-fail', '--muted'];
  const keys = CHANNELS.filter((c) => c in totals).concat(
    Object.keys(totals).filter((c) => !CHANNELS.includes(c)),
  );
  return {
    type: 'bar',
    data: {
      labels: keys.map((k) => channelLabel(k)),
      datasets: [
        {
          label: t('dashboard.signIns'),
          data: keys.map((k) => totals[k] || 0),
          backgroundColor: keys.map((_, i) => cssVar(palette[i % palette.length])),
        },
      ],
    },
    options: (() => {
      const o = baseOptions();
      o.indexAxis = 'y';
      o.plugins.legend.display = false;
      o.scales.x.ticks.precision = 0;
      o.scales.x.beginAtZero = true;
      return o;
    })(),
  };
}

function channelLabel(key) {
  return has(`dashboard.channel.${key}`) ? t(`dashboard.channel.${key}`) : key;
}

// The series answer lists every day with its outcomes and its channels; the channel chart shows
// the channels summed over the period: {days: [{date, success, failure}], channels: {name: n}}.
function normaliseSeries(raw) {
  const list = Array.isArray(raw && raw.series) ? raw.series : [];
  const channels = Object.fromEntries(CHANNELS.map((c) => [c, 0]));
  for (const d of list) {
    for (const [name, n] of Object.entries(d.channels || {})) channels[name] = (channels[name] || 0) + Number(n || 0);
  }
  const days = list.map((d) => ({ date: d.date, success: Number(d.success || 0), failure: Number(d.failure || 0) }));
  return { days, channels };
}

// The server words its uptime in Chinese ("1 天 2 小时 3 分"); the numbers are re-worded in the
// console's language.
function uptimeText(raw) {
  if (!raw) return '—';
  const num = (unit) => {
    const m = String(raw).match(new RegExp(`(\\d+)\\s*${unit}`));
    return m ? Number(m[1]) : null;
  };
  const d = num('天');
  const h = num('小时');
  const m = num('分');
  if (m === null) return raw;
  if (d) return t('dashboard.uptimeDays', { d: fmtNumber(d), h: fmtNumber(h || 0), m: fmtNumber(m) });
  if (h) return t('dashboard.uptimeHours', { h: fmtNumber(h), m: fmtNumber(m) });
  return t('dashboard.uptimeMinutes', { m: fmtNumber(m) });
}

function HealthRow({ name, state, note }) {
  const word = state || 'unknown';
  return html`<li class="dash-health-row">
    <span>${t(`dashboard.service.${name}`)}</span>
    <${Badge} kind=${HEALTH_KIND[word] || 'muted'} text=${t(`dashboard.health.${word}`)} />
    ${note ? html`<p class="dash-health-note" data-note=${name}>${note}</p>` : null}
  </li>`;
}

// Beside the RADIUS word: why the listeners are down, or that nothing can reach them yet.
function radiusNote(facts) {
  if (!facts) return null;
  if (facts.error) return t('dashboard.radiusNote.failed', { reason: facts.error });
  if (facts.state === 'healthy' && facts.enabled_clients === 0) {
    return html`${t('dashboard.radiusNote.noClients', { auth: facts.auth_port, acct: facts.acct_port })}
      ${' '}<a href="#/radius">${t('dashboard.radiusNote.addClient')}</a>`;
  }
  return null;
}

function Counters({ stats }) {
  const items = [
    ['totalUsers', stats.total_users, '#/users'],
    ['activeUsers', stats.active_users, '#/users'],
    ['pendingBindings', stats.pending_bindings, '#/totp'],
    ['lockedUsers', stats.locked_users, '#/users'],
    ['todayLogins', stats.today_logins, null],
  ];
  return html`<div class="grid stats dash-counters">
    ${items.map(
      ([key, value, href]) => html`<div class="dash-counter" key=${key} data-counter=${key}>
        <${Stat} label=${t(`dashboard.counter.${key}`)} value=${fmtNumber(value || 0)}
          kind=${key === 'lockedUsers' && value > 0 ? 'error' : ''}
          hint=${href ? html`<a href=${href}>${t('dashboard.open')}</a>` : null} />
      </div>`,
    )}
    <div class="dash-counter" data-counter="geoAbnormal">
      <${Stat}
        label=${t('dashboard.counter.geoAbnormal')}
        value=${stats.geo_security_enabled ? fmtNumber(stats.geo_abnormal_24h || 0) : '—'}
        hint=${stats.geo_security_enabled ? t('dashboard.last24h') : t('dashboard.geoOff')}
      />
    </div>
  </div>`;
}

function RecentLogins({ rows }) {
  const columns = [
    { key: 'username', label: t('dashboard.recent.user'), render: (r) => r.username || '—' },
    {
      key: 'result',
      label: t('dashboard.recent.result'),
      render: (r) =>
        html`<${Badge} kind=${r.result === 'success' ? 'ok' : 'error'}
          text=${r.result === 'success' ? t('dashboard.success') : t('dashboard.failure')} />`,
    },
    { key: 'ip_address', label: t('dashboard.recent.address') },
    { key: 'created_at', label: t('dashboard.recent.time'), render: (r) => fmtDateTime(r.created_at) },
  ];
  return html`<${DataTable}
    columns=${columns}
    rows=${rows}
    rowKey=${(r) => r.id}
    loading=${false}
    empty=${{ title: t('dashboard.recent.emptyTitle'), text: t('dashboard.recent.emptyText') }}
  />`;
}

export default function DashboardPage() {
  const [stats, setStats] = useState(null);
  const [series, setSeries] = useState(null);
  const [days, setDays] = useState(7);
  const [error, setError] = useState(null);
  const [seriesError, setSeriesError] = useState(null);
  const theme = useTheme();
  const lastLoad = useRef(0);
  const pending = useRef(null);

  const loadStats = useCallback(() => {
    lastLoad.current = Date.now();
    return api
      .get('/dashboard/stats')
      .then((s) => {
        setStats(s);
        setError(null);
      })
      .catch((e) => setError(e));
  }, []);

  const loadSeries = useCallback(
    () =>
      api
        .get('/dashboard/series', { days })
        .then((s) => {
          setSeries(normaliseSeries(s));
          setSeriesError(null);
        })
        .catch((e) => setSeriesError(e)),
    [days],
  );

  useEffect(() => {
    loadStats();
  }, [loadStats]);
  useEffect(() => {
    loadSeries();
  }, [loadSeries]);
  useEffect(() => () => clearTimeout(pending.current), []);

  useLive(['login.changed', 'users.changed'], () => {
    if (pending.current) return;
    const wait = Math.max(0, lastLoad.current + LIVE_REFRESH_MS - Date.now());
    pending.current = setTimeout(() => {
      pending.current = null;
      loadStats();
      loadSeries();
    }, wait);
  });

  const header = html`<${PageHeader}
    title=${t('dashboard.title')}
    subtitle=${t('dashboard.subtitle')}
    actions=${html`<button type="button" class="btn" onClick=${() => api.download('/stats/export').catch((e) => setError(e))}>
      ${t('dashboard.exportReport')}
    </button>`}
  />`;

  if (!stats) {
    return html`<section class="stack dash">
      ${header}
      ${error
        ? html`<div class="card"><${ErrorState} message=${error.message} onRetry=${loadStats} /></div>`
        : html`<div class="grid stats dash-counters" aria-busy="true">
            ${[0, 1, 2, 3, 4, 5].map((i) => html`<div class="card stat" key=${i}><div class="skeleton-line"></div><div class="skeleton-line"></div></div>`)}
          </div>`}
    </section>`;
  }

  const services = stats.services || {};
  const seriesBody = (chart) =>
    seriesError
      ? html`<${ErrorState} message=${seriesError.message} onRetry=${loadSeries} />`
      : series
        ? chart()
        : html`<div class="chart-box"><div class="skeleton-line"></div></div>`;
  return html`<section class="stack dash" data-ready="1">
    ${header}
    ${error && html`<div class="notice error" role="alert">${error.message}</div>`}
    <${Counters} stats=${stats} />
    <div class="grid cols-2">
      <${Card}
        title=${t('dashboard.outcomesTitle')}
        actions=${html`<${Tabs}
          tabs=${[
            { id: 7, label: t('dashboard.days', { n: 7 }) },
            { id: 30, label: t('dashboard.days', { n: 30 }) },
          ]}
          active=${days}
          onChange=${setDays}
        />`}
      >
        ${seriesBody(
          () => html`<${ChartCanvas}
            key=${`o-${theme}-${days}`}
            config=${outcomeConfig(series)}
            label=${t('dashboard.outcomesTitle')}
          />`,
        )}
      </${Card}>
      <${Card} title=${t('dashboard.channelsTitle', { n: days })}>
        ${seriesBody(() =>
          Object.values(series.channels).some((n) => n > 0)
            ? html`<${ChartCanvas}
                key=${`c-${theme}-${days}`}
                config=${channelConfig(series)}
                label=${t('dashboard.channelsTitle', { n: days })}
              />`
            : html`<p class="dash-chart-missing">${t('dashboard.noSignIns')}</p>`,
        )}
      </${Card}>
      <${Card} title=${t('dashboard.healthTitle')}>
        <ul class="dash-health">
          <${HealthRow} name="db" state=${services.db} />
          <${HealthRow} name="ldap" state=${services.ldap} />
          <${HealthRow} name="radius" state=${services.radius} note=${radiusNote(stats.radius)} />
        </ul>
        <dl class="kv dash-facts">
          <dt>${t('dashboard.lastLdapSync')}</dt>
          <dd>${stats.last_ldap_sync ? fmtDateTime(stats.last_ldap_sync) : t('dashboard.never')}</dd>
          <dt>${t('dashboard.version')}</dt>
          <dd>${stats.version || '—'}</dd>
          <dt>${t('dashboard.uptime')}</dt>
          <dd>${uptimeText(stats.uptime)}</dd>
        </dl>
      </${Card}>
      <${Card} title=${t('dashboard.recentTitle')}>
        <${RecentLogins} rows=${stats.recent_logins || []} />
      </${Card}>
    </div>
  </section>`;
}
