// The administration console: navigation, header, and the view of the current route. Each route
// names the roles that may open it (the roles of the API routes behind it); `installation` marks
// views over installation-wide state, open to a super_admin and to an admin of the home
// enterprise only.
import { html, render, useState, useEffect } from './lib.js';
import { api, tokens, signOutLocally } from './api.js';
import { t, loadLang, setLang, getLang, onLangChange, LANGS, fmtDateTime } from './i18n.js';
import { applyTheme, toggleTheme, getTheme } from './theme.js';
import { loadSession } from './store.js';
import { useRoute } from './router.js';
import { startLive, subscribe } from './live.js';
import { UiHost, Forbidden, ErrorState, Loading, LiveIndicator, roleLabel } from './ui/index.js';

const STAFF = ['super_admin', 'admin', 'helpdesk', 'auditor'];
const ADMINS = ['super_admin', 'admin'];

export const ROUTES = [
  { path: '/', page: 'dashboard', nav: 'nav.home', roles: [], group: 'overview', icon: 'home' },
  { path: '/users', page: 'users', nav: 'nav.users', roles: STAFF, group: 'people', icon: 'users' },
  { path: '/totp', page: 'totp', nav: 'nav.totp', roles: STAFF, group: 'people', icon: 'key' },
  { path: '/user-requests', page: 'user-requests', nav: 'nav.userRequests', roles: STAFF, group: 'people', icon: 'inbox' },
  { path: '/self-service', page: 'self-service', nav: 'nav.selfService', roles: [], group: 'people', icon: 'person' },
  { path: '/auth-records', page: 'auth-records', nav: 'nav.authRecords', roles: STAFF, group: 'records', icon: 'list' },
  { path: '/audit', page: 'audit', nav: 'nav.audit', roles: ['super_admin', 'admin', 'auditor'], group: 'records', icon: 'shield' },
  { path: '/push', page: 'push', nav: 'nav.push', roles: STAFF, group: 'methods', icon: 'phone' },
  { path: '/region-security', page: 'region-security', nav: 'nav.regionSecurity', roles: ADMINS, group: 'methods', icon: 'globe' },
  { path: '/radius', page: 'radius', nav: 'nav.radius', roles: ADMINS, group: 'integrations', icon: 'network' },
  { path: '/ldap', page: 'ldap', nav: 'nav.ldap', roles: ADMINS, group: 'integrations', icon: 'folder' },
  { path: '/saml', page: 'saml', nav: 'nav.saml', roles: ADMINS, installation: true, group: 'integrations', icon: 'link' },
  { path: '/maintenance', page: 'maintenance', nav: 'nav.maintenance', roles: ADMINS, installation: true, group: 'system', icon: 'bell' },
  { path: '/settings', page: 'settings', nav: 'nav.settings', roles: ADMINS, group: 'system', icon: 'gear' },
];

const GROUPS = ['overview', 'people', 'records', 'methods', 'integrations', 'system'];

const ICONS = {
  home: 'M3 11l9-8 9 8v9a1 1 0 0 1-1 1h-5v-6H9v6H4a1 1 0 0 1-1-1z',
  users: 'M16 11a4 4 0 1 0-8 0 4 4 0 0 0 8 0zM4 21c0-4 4-6 8-6s8 2 8 6',
  key: 'M15 7a4 4 0 1 1-3.9 5H3v3h3v3h3v-3h2.1A4 4 0 0 1 15 7z',
  inbox: 'M3 13l3-8h12l3 8v6H3zM3 13h5l1 3h6l1-3h5',
  person: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM5 21a7 7 0 0 1 14 0',
  list: 'M8 6h13M8 12h13M8 18h13M3 6h1M3 12h1M3 18h1',
  shield: 'M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z',
  phone: 'M7 2h10v20H7zM11 18h2',
  globe: 'M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18',
  network: 'M4 4h6v6H4zM14 14h6v6h-6zM7 10v4h10',
  folder: 'M3 6h6l2 2h10v11H3z',
  link: 'M10 14a4 4 0 0 0 6 0l3-3a4 4 0 0 0-6-6l-1 1M14 10a4 4 0 0 0-6 0l-3 3a4 4 0 0 0 6 6l1-1',
  bell: 'M6 16V11a6 6 0 1 1 12 0v5l2 2H4zM10 21h4',
  gear: 'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19 12l2-1-2-4-2 1-2-1V5h-4v2L9 8 7 7 5 11l2 1v0l-2 1 2 4 2-1 2 1v2h4v-2l2-1 2 1 2-4z',
};

function Icon({ name }) {
  return html`<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8"
    stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d=${ICONS[name] || ''} /></svg>`;
}

function routeOf(path) {
  return ROUTES.find((r) => r.path === path) || null;
}

// Page modules are fetched when first opened; the dashboard's comes with the shell.
const pageCache = new Map();
function loadPage(name) {
  if (!pageCache.has(name)) {
    pageCache.set(name, import(`./pages/${name}.js`).catch((e) => { pageCache.delete(name); throw e; }));
  }
  return pageCache.get(name);
}

function PageView({ route, session, lang }) {
  const [state, setState] = useState({ mod: null, error: '' });
  useEffect(() => {
    let live = true;
    setState({ mod: null, error: '' });
    loadPage(route.page).then(
      (mod) => live && setState({ mod, error: '' }),
      () => live && setState({ mod: null, error: t('app.viewUnavailable') }),
    );
    return () => { live = false; };
  }, [route.page]);
  if (state.error) return html`<${ErrorState} message=${state.error} onRetry=${() => location.reload()} />`;
  if (!state.mod) return html`<div class="card"><div class="card-body"><${Loading} rows=${5} /></div></div>`;
  const Page = state.mod.default;
  // The page stays mounted across a change of language (it is drawn again with the new texts),
  // so its open tab and whatever was typed survive.
  return html`<${Page} key=${route.page} session=${session} lang=${lang} />`;
}

function MaintenanceBanner() {
  const [notice, setNotice] = useState(null);
  const load = () => api.get('/maintenance/status').then(setNotice, () => setNotice(null));
  useEffect(() => {
    load();
    return subscribe(['maintenance.updated'], load);
  }, []);
  if (!notice || !(notice.active || notice.upcoming)) return null;
  const when = [notice.start_at, notice.end_at].filter(Boolean).map(fmtDateTime).join(' – ');
  return html`<div class="banner" role="status">
    <strong>${notice.title || t(notice.active ? 'app.maintenanceActive' : 'app.maintenanceUpcoming')}</strong>
    ${notice.message ? html` · ${notice.message}` : null}${when ? html` <span class="nowrap">(${when})</span>` : null}
  </div>`;
}

function Shell({ session }) {
  const route = useRoute();
  const [langTick, setLangTick] = useState(0);
  const [theme, setThemeState] = useState(getTheme());
  useEffect(() => onLangChange(() => setLangTick((n) => n + 1)), []);
  const current = routeOf(route.path);
  useEffect(() => {
    document.title = `${current ? t(current.nav) : t('app.notFound')} · ${t('app.name')}`;
  }, [route.path, langTick]);
  const logout = async () => {
    try { await api.post('/logout'); } catch { /* the tokens go regardless */ }
    signOutLocally();
  };
  let view;
  if (!current) {
    view = html`<div class="card"><div class="state"><h3>${t('app.notFound')}</h3>
      <a class="btn" href="#/">${t('app.backHome')}</a></div></div>`;
  } else if (!session.can(current.roles, current.installation)) {
    view = html`<${Forbidden} roles=${current.roles} installation=${current.installation && session.can(current.roles)} />`;
  } else {
    view = html`<${PageView} route=${current} session=${session} lang=${getLang()} />`;
  }
  return html`<div class="shell">
    <aside class="sidebar" aria-label=${t('app.navigation')}>
      <div class="brand"><img src="/assets/logo.png" alt="" width="28" height="28" /><span>${t('app.name')}</span></div>
      <nav class="nav">
        ${GROUPS.map((g) => {
          const items = ROUTES.filter((r) => r.group === g && session.can(r.roles, r.installation));
          if (items.length === 0) return null;
          return html`<div key=${g} class="nav-group">${t(`nav.group.${g}`)}</div>
            ${items.map((r) => html`<a key=${r.path} href=${`#${r.path}`} aria-current=${current === r ? 'page' : undefined}>
              <${Icon} name=${r.icon} /><span>${t(r.nav)}</span></a>`)}`;
        })}
      </nav>
    </aside>
    <div class="main">
      <header class="topbar">
        <span class="muted">${current ? t(current.nav) : ''}</span>
        <span class="spacer"></span>
        <${LiveIndicator} />
        <label class="lang-label" for="lang-select">${t('app.language')}</label>
        <select id="lang-select" class="select" value=${getLang()} onChange=${(e) => setLang(e.currentTarget.value)}>
          ${LANGS.map((l) => html`<option key=${l} value=${l}>${t(`app.lang.${l}`)}</option>`)}
        </select>
        <button type="button" class="btn ghost" aria-label=${t('app.toggleTheme')} title=${t('app.toggleTheme')}
          onClick=${() => setThemeState(toggleTheme())}>${theme === 'dark' ? t('app.themeLight') : t('app.themeDark')}</button>
        <span class="row" data-testid="whoami"><strong>${session.username}</strong><span class="muted">${roleLabel(session.role)}</span></span>
        <button type="button" class="btn" onClick=${logout}>${t('app.logout')}</button>
      </header>
      <${MaintenanceBanner} />
      <main class="view" id="view">${view}</main>
    </div>
    <${UiHost} />
  </div>`;
}

async function start() {
  applyTheme();
  const root = document.getElementById('app');
  if (!tokens.access()) {
    location.replace('/login.html');
    return;
  }
  try {
    await loadLang();
  } catch {
    // Without texts the console still works; keys show where words would be.
  }
  let session;
  try {
    session = await loadSession();
  } catch (e) {
    if (e.status === 401) return; // the client already went to the login page
    render(html`<div class="page-center"><div class="auth-card"><${ErrorState} message=${e.message}
      onRetry=${() => location.reload()} /></div></div>`, root);
    return;
  }
  startLive();
  loadPage('dashboard').catch(() => {});
  render(html`<${Shell} session=${session} />`, root);
}

start();
