// Sign-in records, audit, user requests, self-service and region security in a real browser
// against the real server: each view opens cleanly, its filters reach the server and change the
// rows, exports hold what the filter shows, and the main action of each view takes effect.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { openConsole, screenshot, setupBrowserTests, totpCode, signAccessToken } from './harness.mjs';

// Only super administrators and administrators sign in with a password; auditors and helpdesk
// staff arrive through single sign-on. Their access tokens are signed here with the secret this
// throwaway server is started with.
const JWT_SECRET = 'console-b-browser-tests-0123456789abcdef';

// The shell fetches the dashboard's module ahead of time; until that view exists in the tree its
// absence is not a fault of these views.
const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const allow = existsSync(path.join(webDir, 'src/js/pages/dashboard.js')) ? [] : ['/src/js/pages/dashboard.js'];

let env;
let admin;
let sam; // an administrator who moves their own authenticator: {account, tokens}
// The data every test reads: two integration verifications of "pat" (a wrong code from Germany,
// a right one from China) and one request "quinn" filed through the end-user portal.
before(async () => {
  // The views as they are in this tree, whatever copy the binary carries.
  env = await setupBrowserTests({ webDir, env: { JWT_SECRET } });
  admin = await env.signInAdmin();
  const key = (await env.api('POST', '/api/v1/settings/apikey/rotate', { token: admin.access_token })).api_key;
  let pat;
  let quinn;
  [pat, quinn, sam] = await Promise.all([enrolByLink('pat'), enrolByLink('quinn'), signInNewAdmin('sam')]);
  await integrationVerify(key, { username: 'pat', code: '000000', country_code: 'DE', address: 'Berlin' }, 401);
  await integrationVerify(key, { username: 'pat', code: await nextCode(pat), country_code: 'CN' }, 200);
  await portalContact('quinn', await nextCode(quinn), 'unlock', 'Locked out after travel');
});
after(async () => {
  await env?.close();
});

// The code of the step after the current one. The server allows one step of clock skew, so it is
// good now, and it is later than the step the enrolment just used (no wait for the clock).
async function nextCode(seed) {
  const now = `@${Math.floor(Date.now() / 1000) + 30}`;
  const { stdout } = await promisify(execFile)('oathtool', ['--totp', '-b', '--now', now, seed], { timeout: 10_000 });
  return stdout.trim();
}

async function signInNewAdmin(username) {
  const user = await env.createUser(admin, { username, role: 'admin', email: `${username}@example.test` });
  const account = { username, password: user.password };
  return { account, tokens: await env.signInAdmin(account) };
}

const accessToken = (user) => ({ access_token: signAccessToken(JWT_SECRET, { enterprise_id: 1, ...user }) });

async function enrolByLink(username) {
  const user = await env.createUser(admin, { username, email: `${username}@example.test` });
  const invite = await env.api('POST', '/api/v1/provision/invite', {
    token: admin.access_token,
    body: { user_id: user.id, send_email: false, send_sms: false },
  });
  const link = await env.api('GET', `/api/v1/provision/token/${invite.token}`);
  await env.api('POST', `/api/v1/provision/token/${invite.token}/confirm`, {
    body: { code: await totpCode(link.secret) },
  });
  return link.secret;
}

async function integrationVerify(key, body, status) {
  const res = await fetch(env.url('/api/v1/auth/verify'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-API-Key': key, 'User-Agent': 'OpenSSH_9.2' },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, status, await res.text());
}

async function portalContact(username, code, type, description) {
  const login = await fetch(env.url('/portal/login'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username, code }),
  });
  assert.equal(login.status, 200, await login.text());
  const cookie = login.headers.get('set-cookie').split(';')[0];
  const res = await fetch(env.url('/portal/contact'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Cookie: cookie },
    body: JSON.stringify({ type, description }),
  });
  assert.equal(res.status, 200, await res.text());
}

// A console page in English for `tokens` at `route`; `watch` sees the page before it opens.
async function open(t, tokens, route, watch = () => {}) {
  const page = await env.newPage(t, { allow });
  await page.context().addInitScript(() => localStorage.setItem('lang', 'en-US'));
  watch(page);
  await openConsole(page, tokens, route);
  await page.locator('h1, [data-testid=forbidden]').first().waitFor();
  return page;
}

// Loading is over when no skeleton row is left.
function settled(page) {
  return page.waitForFunction(() => !document.querySelector('.skeleton-line'));
}

function rows(page) {
  return page.locator('table.table tbody tr');
}

// Waits until the table's rows (as text) satisfy `ok`; answers them.
async function rowsWhere(page, ok, what) {
  const deadline = Date.now() + 10_000;
  let last = [];
  while (Date.now() < deadline) {
    last = await rows(page).allInnerTexts();
    if (ok(last)) return last;
    await page.waitForTimeout(100);
  }
  assert.fail(`${what}; rows were:\n${last.join('\n')}`);
}

// Clicks the export button and answers the downloaded file's lines.
async function exportLines(page, button = page.getByRole('button', { name: 'Export CSV' })) {
  const [download] = await Promise.all([page.waitForEvent('download'), button.click()]);
  return readFileSync(await download.path(), 'utf8').trim().split('\n');
}

test('sign-in records: filters change the rows and the export holds the filtered rows', async (t) => {
  const page = await open(t, admin, '#/auth-records');
  // Console and portal sign-ins are records too, beside the integration's code checks.
  await rowsWhere(page, (r) => r.filter((x) => x.includes('pat')).length === 2 && r.some((x) => x.includes('Console')),
    'both verifications of pat and the console sign-ins are listed');
  await page.getByLabel('Channel').selectOption('totp');
  await rowsWhere(page, (r) => r.length === 2 && r.some((x) => x.includes('Failed')) && r.some((x) => x.includes('Success')),
    'both verifications of pat are the integration channel');
  await page.getByLabel('Outcome').selectOption('failed');
  const failed = await rowsWhere(page, (r) => r.length === 1 && r[0].includes('Failed'), 'only the failed attempt');
  assert.match(failed[0], /DE · Berlin/);
  assert.match(failed[0], /Linux SSH/);

  const lines = await exportLines(page);
  assert.equal(lines[0], 'time,username,auth_type,stage,source,result,client_ip,country_code,address,challenge_id,detail');
  assert.equal(lines.length, 2, lines.join('\n'));
  assert.match(lines[1], /,pat,totp,verify,linux_ssh,failed,.*,DE,Berlin,/);

  await page.getByLabel('Outcome').selectOption('');
  await page.getByLabel('User', { exact: true }).fill('nobody-like-this');
  await page.getByText('No record matches these filters').waitFor();
  await page.getByRole('button', { name: 'Clear filters' }).first().click();
  await rowsWhere(page, (r) => r.length > 2 && r.filter((x) => x.includes('pat')).length === 2,
    'clearing the filters brings every channel back');
  await page.getByLabel('User', { exact: true }).fill('pat');
  await rowsWhere(page, (r) => r.length === 2, 'the user filter keeps pat\'s two rows');
  await page.getByRole('button', { name: /Show details of the record/ }).first().click();
  await page.getByRole('dialog', { name: 'Sign-in record' }).getByText('country_code=CN').waitFor();
  await screenshot(page, 'auth-records');
});

test('audit: action and keyword filters, export of the filtered rows, details panel', async (t) => {
  const page = await open(t, admin, '#/audit');
  // Actions read by their names; the stored identifier stays the filter's value and the export's.
  await rowsWhere(page, (r) => r.some((x) => x.includes('Portal sign-in')) && r.some((x) => x.includes('User created')),
    'the trail lists portal sign-ins and user creations');
  await page.getByLabel('Action').selectOption('portal_login');
  const portal = await rowsWhere(page, (r) => r.length === 1 && r[0].includes('quinn'), 'only the portal sign-in');
  assert.match(portal[0], /User portal/);

  const lines = await exportLines(page);
  assert.equal(lines[0], 'ID,Time,UserID,Username,Action,Source,Result,IP,UserAgent,Detail');
  assert.equal(lines.length, 2, lines.join('\n'));
  assert.match(lines[1], /,quinn,portal_login,user_portal,success,/);

  await page.getByLabel('Action').selectOption('');
  await page.getByLabel('Search').fill('Berlin');
  // A super administrator sees reported addresses; the failed verification carries one.
  const berlin = await rowsWhere(page, (r) => r.length === 1 && r[0].includes('Integration code check'), 'keyword matches the detail');
  assert.match(berlin[0], /Failed/);
  await page.getByRole('button', { name: /Show details of entry/ }).click();
  const panel = page.getByRole('dialog', { name: 'Audit entry' });
  await panel.getByText('OpenSSH_9.2').waitFor();
  await panel.getByText('Integration code check (auth_verify)').waitFor();
  await panel.getByText('Linux SSH').waitFor();
  await screenshot(page, 'audit');
});

test('user requests: a request filed in the portal is resolved from the console', async (t) => {
  const page = await open(t, admin, '#/user-requests');
  const [row] = await rowsWhere(page, (r) => r.length === 1 && r[0].includes('quinn'), 'the portal request is listed');
  assert.match(row, /Unlock account/);
  assert.match(row, /Locked out after travel/);
  assert.match(row, /Pending/);

  await page.getByRole('button', { name: 'Handle the request of quinn' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('quinn@example.test').waitFor();
  await dialog.getByLabel('Status').selectOption('resolved');
  await dialog.getByLabel('Handling note').fill('Unlocked by phone call');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await rowsWhere(page, (r) => r.length === 1 && r[0].includes('Resolved') && r[0].includes('by admin'), 'the row shows the decision');

  const stored = await env.api('GET', '/api/v1/user-requests', { token: admin.access_token });
  assert.equal(stored.list[0].status, 'resolved');
  assert.equal(stored.list[0].processed_by, 'admin');
  assert.equal(stored.list[0].processing_note, 'Unlocked by phone call');

  await page.getByLabel('Status').selectOption('pending');
  await page.getByText('No request matches these filters').waitFor();
  await screenshot(page, 'user-requests');
});

test('region security: the allow-list saves; the switch is for super administrators only', async (t) => {
  const page = await open(t, admin, '#/region-security');
  const rule = page.getByRole('switch', { name: /Enforce the country rule/ });
  await rule.waitFor();
  await page.getByRole('button', { name: 'Remove United States' }).click();
  await page.getByLabel('Search').fill('germ');
  await page.getByRole('checkbox', { name: /DE Germany/ }).check();
  await rule.check();
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  // Turning the rule on affects every enterprise: it is confirmed first.
  const ask = page.getByRole('dialog', { name: 'Turn on the country rule for the whole installation?' });
  await ask.getByText('Your enterprise allows 6 countries.').waitFor();
  await ask.getByRole('button', { name: 'Turn on and save' }).click();
  await page.getByText('Region security saved').waitFor();
  const saved = await env.api('GET', '/api/v1/region-security/config', { token: admin.access_token });
  assert.equal(saved.enabled, true);
  assert.deepEqual([...saved.allowed_countries].sort(), ['CN', 'DE', 'HK', 'JP', 'KR', 'TW']);

  // The refused attempt from Germany is listed and exported.
  await rowsWhere(page, (r) => r.length === 1 && r[0].includes('pat') && r[0].includes('DE'), 'the failed attempt is listed');
  const lines = await exportLines(page, page.getByRole('button', { name: 'Export CSV' }));
  assert.equal(lines[0], 'time,username,auth_type,stage,client_ip,country_code,address,result,detail');
  assert.equal(lines.length, 2, lines.join('\n'));
  await screenshot(page, 'region-security');

  // An enterprise administrator edits the list but sees the installation-wide switch only as state.
  const ada = await env.createUser(admin, { username: 'ada', role: 'admin', email: 'ada@example.test' });
  const adaTokens = await env.signInAdmin({ username: 'ada', password: ada.password });
  const adaPage = await open(t, adaTokens, '#/region-security');
  await adaPage.getByText('Rule on').waitFor();
  assert.equal(await adaPage.getByRole('switch').count(), 0);
  await adaPage.getByRole('button', { name: 'Remove Germany' }).click();
  await adaPage.getByRole('button', { name: 'Save', exact: true }).click();
  await adaPage.getByText('Region security saved').waitFor();
  const after = await env.api('GET', '/api/v1/region-security/config', { token: admin.access_token });
  assert.equal(after.enabled, true);
  assert.ok(!after.allowed_countries.includes('DE'));
});

test('roles: an auditor reads the audit trail, a helpdesk account is refused it', async (t) => {
  const otto = await env.createUser(admin, { username: 'otto', role: 'auditor', email: 'otto@example.test' });
  const hana = await env.createUser(admin, { username: 'hana', role: 'helpdesk', email: 'hana@example.test' });
  const audit = await open(t, accessToken(otto), '#/audit');
  await rowsWhere(audit, (r) => r.some((x) => x.includes('Portal sign-in')), 'the auditor sees the trail');
  // Addresses reported by integrations are for super administrators only.
  await audit.getByLabel('Action').selectOption('auth_verify');
  await rowsWhere(audit, (r) => r.length === 2 && r.some((x) => x.includes('country_code=DE')) && r.every((x) => !x.includes('Berlin')),
    'the auditor sees the country but not the reported address');
  // An auditor reads user requests but does not handle them.
  await audit.goto(env.url('/#/user-requests'));
  await audit.getByRole('button', { name: 'View the request of quinn' }).waitFor();

  const asked = [];
  const forbidden = await open(t, accessToken(hana), '#/audit', (p) => p.on('request', (r) => {
    if (r.url().includes('/api/v1/audit')) asked.push(r.url());
  }));
  await forbidden.getByTestId('forbidden').waitFor();
  assert.deepEqual(asked, []);
  await forbidden.goto(env.url('/#/user-requests'));
  await forbidden.getByRole('button', { name: 'Handle the request of quinn' }).waitFor();
});

test('self-service: the authenticator moves to a new seed in two steps; contact files a request', async (t) => {
  const { account, tokens } = sam;
  const page = await open(t, tokens, '#/self-service');
  await rowsWhere(page, (r) => r.length === 1 && r[0].includes('Success'), 'the sign-in is in the history');

  // Current codes for both steps and the next step's code for the sign-in below: each later than
  // every code the account used before (the server keeps the highest step it accepted).
  await page.getByLabel('Current 6-digit code').fill(await totpCode(account.seed));
  await page.getByRole('button', { name: 'Continue' }).click();
  const secret = await page.getByLabel('Key for manual entry').inputValue();
  assert.match(secret, /^[A-Z2-7]{16,}$/);
  assert.ok(await page.getByRole('img', { name: 'QR code of the new authenticator key' }).isVisible());
  await page.getByLabel('6-digit code from the new phone').fill(await totpCode(secret));
  await page.getByRole('button', { name: 'Confirm new phone' }).click();
  await page.getByText('Authenticator moved to the new phone').first().waitFor();
  // The check of the current code is in the history now, next to the sign-in.
  await rowsWhere(page, (r) => r.length === 2, 'the history lists the code check of the move');
  // The old seed no longer signs in; the new one does.
  for (const [seed, status] of [[account.seed, 401], [secret, 200]]) {
    const step1 = await env.api('POST', '/api/v1/login', { body: { username: 'sam', password: account.password } });
    assert.equal(step1.requires_totp, true);
    await env.api('POST', '/api/v1/login/verify', {
      body: { temp_token: step1.temp_token, code: await nextCode(seed) },
      expect: status,
    });
  }

  await page.getByLabel('Subject').selectOption('suspicious');
  await page.getByLabel('Description (optional)').fill('A sign-in from an unknown place');
  await page.getByRole('button', { name: 'Send' }).click();
  await page.getByText('Your request was sent to the administrators').waitFor();
  const requests = await env.api('GET', '/api/v1/user-requests', { token: admin.access_token });
  const filed = requests.list.find((r) => r.username === 'sam');
  assert.equal(filed?.type, 'suspicious');
  assert.equal(filed?.description, 'A sign-in from an unknown place');
  await screenshot(page, 'self-service');
});

test('both languages: no view shows an untranslated key', async (t) => {
  const page = await env.newPage(t, { allow });
  await openConsole(page, admin, '#/auth-records');
  for (const lang of ['zh-CN', 'en-US']) {
    await page.locator('#lang-select').selectOption(lang);
    for (const route of ['auth-records', 'audit', 'user-requests', 'self-service', 'region-security']) {
      await page.goto(env.url(`/#/${route}`));
      await page.locator('h1').waitFor();
      await settled(page);
      const text = await page.locator('body').innerText();
      const keys = text.match(/\b(authRecords|audit|userRequests|selfService|region|common|app)\.[A-Za-z.]+/g);
      assert.equal(keys, null, `${lang} #/${route} shows ${keys}`);
    }
  }
});
