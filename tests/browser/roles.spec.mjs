// Every console route for every staff role, and for an admin of a second enterprise: a route the
// caller may open draws its view with no console error and no failed request; any other route
// shows the forbidden view and asks the API for nothing that the caller would be refused.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';
import { openConsole, setupBrowserTests, signAccessToken } from './harness.mjs';

const STAFF = ['super_admin', 'admin', 'helpdesk', 'auditor'];
const ADMINS = ['super_admin', 'admin'];
// The callers: their role and enterprise. An admin outside the home enterprise (1) manages its
// own enterprise but not what the installation shares.
const CALLERS = {
  super_admin: { role: 'super_admin' },
  admin: { role: 'admin' },
  helpdesk: { role: 'helpdesk' },
  auditor: { role: 'auditor' },
  'admin of enterprise 2': { role: 'admin', enterprise: 2 },
};
// The roles of the API routes behind each view; `true`: installation-wide.
const ROUTES = [
  ['#/', STAFF],
  ['#/users', STAFF],
  ['#/totp', STAFF],
  ['#/user-requests', STAFF],
  ['#/self-service', STAFF],
  ['#/auth-records', STAFF],
  ['#/audit', ['super_admin', 'admin', 'auditor']],
  ['#/push', STAFF],
  ['#/region-security', ADMINS],
  ['#/radius', ADMINS],
  ['#/ldap', ADMINS],
  ['#/saml', ADMINS, true],
  ['#/maintenance', ADMINS, true],
  ['#/settings', ADMINS],
];
// Tabs of shared views that only the installation's administrators see.
const INSTALLATION_TABS = [
  ['#/settings', ['general', 'https', 'email']],
  ['#/radius', ['config']],
  ['#/push', ['config']],
];

const jwtSecret = `roles-${randomBytes(18).toString('hex')}`;
let env;
const tokens = {};

before(async () => {
  env = await setupBrowserTests({ env: { JWT_SECRET: jwtSecret } });
  tokens.super_admin = await env.signInAdmin();
  for (const role of ['admin', 'helpdesk', 'auditor']) {
    const user = await env.createUser(tokens.super_admin, { username: `role-${role}`, role });
    assert.ok(user.id, `created ${role}`);
    tokens[role] = { access_token: signAccessToken(jwtSecret, { enterprise_id: 1, ...user }) };
  }
  const second = await env.api('POST', '/api/v1/enterprises', {
    token: tokens.super_admin.access_token,
    body: { name: 'Second', max_users: 10 },
  });
  assert.ok(second.id > 1, 'second enterprise');
  const [[id]] = await env.server.sql(
    `INSERT INTO users (enterprise_id, username, role, status, created_at, updated_at) VALUES (${second.id}, 'role-admin-2', 'admin', 1, now(), now()) RETURNING id`,
  );
  tokens['admin of enterprise 2'] = {
    access_token: signAccessToken(jwtSecret, { id: Number(id), enterprise_id: second.id, username: 'role-admin-2', role: 'admin' }),
  };
});
after(async () => {
  await env?.close();
});

for (const [caller, { role, enterprise = 1 }] of Object.entries(CALLERS)) {
  const installationAdmin = role === 'super_admin' || (role === 'admin' && enterprise === 1);
  test(`${caller}: every route opens or shows the forbidden view`, async (t) => {
    const page = await env.newPage(t);
    await openConsole(page, tokens[caller], '#/');
    for (const [route, roles, installation] of ROUTES) {
      await page.evaluate((r) => { location.hash = r; }, route);
      const allowed = roles.includes(role) && (!installation || installationAdmin);
      const shown = page.locator(allowed ? '#view .page-header h1' : '#view [data-testid=forbidden]');
      await shown.first().waitFor({ timeout: 15_000 });
      if (allowed) {
        assert.equal(await page.locator('#view [data-testid=forbidden]').count(), 0, `${caller} ${route}`);
      }
      await page.waitForLoadState('networkidle');
      // The navigation lists exactly the routes the caller may open.
      const link = page.locator(`.nav a[href="${route}"]`);
      assert.equal(await link.count(), allowed ? 1 : 0, `${caller} navigation ${route}`);
    }
    // Shared views leave out what the installation shares unless the caller administers it.
    for (const [route, tabs] of INSTALLATION_TABS) {
      if (!ROUTES.find(([r]) => r === route)[1].includes(role)) continue;
      await page.evaluate((r) => { location.hash = r; }, route);
      await page.locator('#view .page-header h1').first().waitFor({ timeout: 15_000 });
      await page.waitForLoadState('networkidle');
      for (const tab of tabs) {
        const count = await page.locator(`#view #tab-${tab}`).count();
        const expected = installationAdmin ? 1 : 0;
        assert.equal(count, expected, `${caller} ${route} ${tab}`);
      }
    }
  });
}
