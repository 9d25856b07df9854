// Every console route for every staff role: a route the role may open draws its view with no
// console error and no failed request; any other route shows the forbidden view and asks the API
// for nothing that the role would be refused.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';
import { openConsole, setupBrowserTests, signAccessToken } from './harness.mjs';

const STAFF = ['super_admin', 'admin', 'helpdesk', 'auditor'];
const ADMINS = ['super_admin', 'admin'];
// The roles of the API routes behind each view.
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
  ['#/saml', ADMINS],
  ['#/maintenance', ADMINS],
  ['#/settings', ADMINS],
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
});
after(async () => {
  await env?.close();
});

for (const role of STAFF) {
  test(`${role}: every route opens or shows the forbidden view`, async (t) => {
    const page = await env.newPage(t);
    await openConsole(page, tokens[role], '#/');
    for (const [route, roles] of ROUTES) {
      await page.evaluate((r) => { location.hash = r; }, route);
      const allowed = roles.includes(role);
      const shown = page.locator(allowed ? '#view .page-header h1' : '#view [data-testid=forbidden]');
      await shown.first().waitFor({ timeout: 15_000 });
      if (allowed) {
        assert.equal(await page.locator('#view [data-testid=forbidden]').count(), 0, `${role} ${route}`);
      }
      await page.waitForLoadState('networkidle');
      // The navigation lists exactly the routes the role may open.
      const link = page.locator(`.nav a[href="${route}"]`);
      assert.equal(await link.count(), allowed ? 1 : 0, `${role} navigation ${route}`);
    }
  });
}
