// Dashboard, users and TOTP enrolment views against the real server: what they show matches the
// API, their forms and actions change the stored records, the CSV import preview catches the
// faults the server would refuse before anything is written, and the role rules hold.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { openConsole, packText, screenshot, setupBrowserTests, signAccessToken } from './harness.mjs';
import { previewImport } from '../../web/src/js/pages/users-csv.js';

const tr = (key, params = {}, lang = 'zh-CN') => packText(key, params, lang);

// Helpdesk and auditor accounts cannot use the password sign-in (it admits administrators only);
// they reach the console through single sign-on, which hands the browser an access token. The
// test makes that token itself, under the secret the server was started with.
const jwtSecret = `views-a-${randomBytes(18).toString('base64url')}`;
const accessToken = (user) => ({ access_token: signAccessToken(jwtSecret, user) });

let env;
let admin;
before(async () => {
  env = await setupBrowserTests({ env: { JWT_SECRET: jwtSecret } });
  admin = await env.signInAdmin();
});
after(async () => {
  await env?.close();
});

const get = (p, tokens = admin) => env.api('GET', p, { token: tokens.access_token });
const findUser = async (username) =>
  (await get(`/api/v1/users?keyword=${encodeURIComponent(username)}`)).list.find((u) => u.username === username);

async function openUsers(t, tokens = admin, opts = {}) {
  const page = await env.newPage(t, opts);
  await openConsole(page, tokens, '#/users');
  await page.getByRole('heading', { name: tr('users.title') }).waitFor();
  return page;
}

// The row of the users table that names `username`.
const userRow = (page, username) =>
  page.locator('tr', { has: page.getByRole('button', { name: tr('users.openDetails', { name: username }) }) });

test('dashboard shows the counters of the API and draws both charts, in both themes', async (t) => {
  await env.createUser(admin, { username: 'dash-pending', display_name: 'Pending Person' });
  const page = await env.newPage(t);
  await openConsole(page, admin, '#/');
  await page.locator('[data-ready="1"]').waitFor();
  const stats = await get('/api/v1/dashboard/stats');

  const counter = (key) =>
    page.locator('.dash-counter', { hasText: tr(`dashboard.counter.${key}`) });
  for (const [key, field] of [
    ['totalUsers', 'total_users'],
    ['pendingBindings', 'pending_bindings'],
    ['activeUsers', 'active_users'],
  ]) {
    assert.match(await counter(key).innerText(), new RegExp(`\\b${stats[field]}\\b`), key);
  }
  assert.ok(stats.total_users >= 2);
  for (const service of ['db', 'ldap', 'radius']) {
    const row = page.locator('.dash-health-row', { hasText: tr(`dashboard.service.${service}`) });
    await row.getByText(tr(`dashboard.health.${stats.services[service]}`)).waitFor();
  }
  // The console sign-in of the harness is among the recent sign-ins, under the display name.
  assert.ok(stats.recent_logins.length >= 1);
  const recent = page.locator('.card', { hasText: tr('dashboard.recentTitle') }).locator('tbody tr');
  assert.equal(await recent.count(), stats.recent_logins.length);
  await recent.first().getByText(stats.recent_logins[0].username).waitFor();

  // Both charts carry the series of the API: per day success and failure, and the channels
  // summed over the week; the harness's own console sign-in is among today's successes.
  const { series } = await get('/api/v1/dashboard/series?days=7');
  assert.equal(series.length, 7);
  assert.ok(series[6].success >= 1 && series[6].channels.console >= 1, 'today has the console sign-in');
  await page.waitForFunction(() => {
    const c = document.querySelectorAll('.dash canvas');
    return c.length === 2 && window.Chart && [...c].every((x) => window.Chart.getChart(x));
  });
  const drawn = await page.evaluate(() =>
    [...document.querySelectorAll('.dash canvas')].map((c) => window.Chart.getChart(c).data.datasets.map((d) => d.data)),
  );
  assert.deepEqual(drawn[0], [series.map((d) => d.success), series.map((d) => d.failure)]);
  const channels = ['console', 'radius', 'api', 'push', 'message'];
  assert.deepEqual(drawn[1], [channels.map((c) => series.reduce((n, d) => n + d.channels[c], 0))]);
  await screenshot(page, 'dashboard-light');

  // The report export downloads the counters as CSV.
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: tr('dashboard.exportReport') }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^dashboard-report-\d{4}-\d{2}-\d{2}\.csv$/);
  const report = readFileSync(await download.path(), 'utf8');
  assert.match(report, new RegExp(`^"?total_users"?,"?${stats.total_users}"?$`, 'm'));


  await page.evaluate(() => localStorage.setItem('theme', 'dark'));
  await page.reload();
  await page.locator('[data-ready="1"]').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.dash canvas').length === 2);
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  await screenshot(page, 'dashboard-dark');
});

test('an administrator creates, edits and disables a user from the users view', async (t) => {
  const page = await openUsers(t, admin, { allow: [/^409 POST .*\/api\/v1\/users$/] });
  // A user created elsewhere appears without a reload (event stream).
  await env.createUser(admin, { username: 'live-one' });
  await userRow(page, 'live-one').waitFor({ timeout: 10_000 });
  await page.getByRole('button', { name: tr('users.create') }).first().click();
  const form = page.locator('form.users-form');
  await form.getByLabel(tr('users.field.username')).fill('carol');
  await form.getByLabel(tr('users.field.display_name')).fill('Carol Wu');
  await form.getByLabel(tr('users.field.email')).fill('carol@example.test');
  // A console role without a password is stopped before anything is sent.
  await form.getByLabel(tr('users.field.role')).selectOption('helpdesk');
  await form.getByRole('button', { name: tr('users.form.create') }).click();
  await form.getByText(tr('users.form.passwordRequired')).waitFor();
  assert.equal(await findUser('carol'), undefined);
  await form.getByLabel(tr('users.field.role')).selectOption('user');
  await form.getByRole('button', { name: tr('users.form.create') }).click();
  await userRow(page, 'carol').waitFor();
  const created = await findUser('carol');
  assert.equal(created.display_name, 'Carol Wu');
  assert.equal(created.email, 'carol@example.test');
  assert.equal(created.role, 'user');

  // The server's refusal of a taken name is shown on the form.
  await page.getByRole('button', { name: tr('users.create') }).first().click();
  await form.getByLabel(tr('users.field.username')).fill('carol');
  await form.getByRole('button', { name: tr('users.form.create') }).click();
  await form.getByText('用户名已存在').waitFor();
  await form.getByRole('button', { name: tr('users.cancel') }).click();

  // Edit: an update keeps the fields the form did not touch.
  await page.getByRole('button', { name: tr('users.editNamed', { name: 'carol' }) }).click();
  await form.getByLabel(tr('users.field.phone')).fill('13800000001');
  await form.getByRole('button', { name: tr('users.form.save') }).click();
  await form.waitFor({ state: 'detached' });
  const edited = await findUser('carol');
  assert.equal(edited.phone, '13800000001');
  assert.equal(edited.display_name, 'Carol Wu');
  assert.equal(edited.email, 'carol@example.test');

  // Disable through the row menu; the confirmation names the user.
  await page.getByRole('button', { name: tr('users.moreNamed', { name: 'carol' }) }).click();
  await page.getByRole('menuitem', { name: tr('users.action.disable') }).click();
  await page.getByText(tr('users.confirm.disableText', { name: 'Carol Wu' })).waitFor();
  await page.getByRole('dialog').getByRole('button', { name: tr('users.action.disable') }).click();
  await userRow(page, 'carol').getByText(tr('users.state.disabled')).waitFor();
  assert.equal((await findUser('carol')).status, 0);
  await screenshot(page, 'users-light');
  await page.evaluate(() => localStorage.setItem('theme', 'dark'));
  await page.reload();
  await userRow(page, 'carol').waitFor();
  await screenshot(page, 'users-dark');
});

test('the CSV import preview shows the faults before anything is written', async (t) => {
  const page = await openUsers(t);
  await page.getByRole('button', { name: tr('users.import.open') }).click();
  const dialog = page.getByRole('dialog');
  const file = dialog.locator('input[type=file]');
  const send = (n) => dialog.getByRole('button', { name: tr('users.import.send', { n }) });

  // A record wider than the header: the server would refuse the whole file, so nothing can be sent.
  await file.setInputFiles({
    name: 'wide.csv',
    mimeType: 'text/csv',
    buffer: Buffer.from('username,display,email,phone,role\ndan,Dan,,,user\nerin,Erin,,,user,extra\n'),
  });
  await dialog.getByText(tr('users.import.error.width', { line: 3, got: 6, expected: 5 })).waitFor();
  assert.ok(await send(0).isDisabled());

  // Row faults: no name, a role the server replaces, a name repeated in the file.
  await file.setInputFiles({
    name: 'people.csv',
    mimeType: 'text/csv',
    buffer: Buffer.from(
      'username,display,email,phone,role\r\n' +
        'dan,"Dan, the first",dan@example.test,,user\r\n' +
        ',Nobody,,,\r\n' +
        'erin,Erin,,,chief\r\n' +
        'dan,Dan again,,,\r\n',
    ),
  });
  await dialog.getByText(tr('users.import.summary', { total: 4, ok: 2, fail: 1, skip: 1 })).waitFor();
  const previewRow = (n) => dialog.locator('tr', { has: page.getByRole('cell', { name: String(n), exact: true }) });
  await previewRow(3).getByText(tr('users.import.reason.emptyName')).waitFor();
  await previewRow(4).getByText(tr('users.import.roleFixed')).waitFor();
  await previewRow(5).getByText(tr('users.import.reason.duplicate')).waitFor();
  assert.equal(await findUser('dan'), undefined, 'the preview wrote nothing');

  await send(2).click();
  await dialog.getByText(tr('users.import.resultText', { total: 4, success: 2, failed: 1, skipped: 1 })).waitFor();
  await dialog.getByText('第 4 行：无效的角色 chief，使用默认角色 user').waitFor();
  assert.equal((await findUser('dan')).display_name, 'Dan, the first');
  assert.equal((await findUser('erin')).role, 'user');
});

// The preview promises what the server will do with a file; each file here is both previewed and
// really imported, and the two must agree: refused as a whole, or the same counts.
test('the import preview agrees with the server on awkward files', async () => {
  const files = [
    ['\uFEFFusername,display\r\nq1,"Quoted, with comma"\r\n', 'mark and CRLF'],
    ['username\n\nq2\n\n', 'blank lines'],
    ['username,display\nq3,"two\nlines"\n', 'line break in quotes'],
    ['username,\nq4,\n', 'trailing comma'],
    ['username\n   \n', 'a blank name'],
    ['username,display,email,phone,role\nq5,,,,chief\nq5,,,,\nq6,,,,admin\n', 'role and repeat'],
    ['username\n', 'header only'],
    ['username\nq7"x\n', 'bare quote'],
    ['username\n"q8"x\n', 'text after quote'],
    ['username\n"q9\n', 'open quote'],
    ['username,d\nq10,a\rb\n', 'lone CR'],
    ['a,b\nq11,1\nq12\n', 'short record'],
    // The optional password column: a clear password, none, a ready hash, a hash whose cost the
    // server refuses. The preview says only whether a password is given.
    [`u,d,e,p,r,pw\nq13,,,,, Secret 1 \nq14,,,,,\nq15,,,,,$2b$04$${'a'.repeat(53)}\nq16,,,,,$2b$31$${'a'.repeat(53)}\n`, 'passwords'],
  ];
  for (const [csv, what] of files) {
    const preview = previewImport(csv, true, 'super_admin');
    assert.ok(!JSON.stringify(preview).includes('Secret'), `${what}: no password in the preview`);
    const res = await fetch(env.url('/api/v1/users/import'), {
      method: 'POST',
      headers: { Authorization: `Bearer ${admin.access_token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ csv_content: csv, has_header: true }),
    });
    const body = await res.json();
    if (preview.error) {
      assert.equal(res.status, 400, `${what}: the server should refuse the file`);
      continue;
    }
    assert.equal(res.status, 200, `${what}: ${JSON.stringify(body)}`);
    const { total, success, failed, skipped } = body.data;
    assert.deepEqual(
      { total, success, failed, skipped },
      { total: preview.total, success: preview.ok, failed: preview.fail, skipped: preview.skip },
      what,
    );
  }
});

test('the TOTP view lists users awaiting binding and sends an invitation', async (t) => {
  await env.createUser(admin, { username: 'frank' });
  const page = await env.newPage(t);
  await openConsole(page, admin, '#/totp');
  await page.getByRole('heading', { name: tr('totp.title') }).waitFor();
  const stats = await get('/api/v1/provision/stats');
  await page.locator('.totp-stats').getByText(String(stats.pending_users), { exact: true }).first().waitFor();
  const row = page.locator('tr', { hasText: 'frank' });
  await row.getByText(tr('totp.inviteNotSent')).waitFor();
  await row.getByRole('button', { name: tr('totp.inviteNamed', { name: 'frank' }) }).click();
  const dialog = page.getByRole('dialog');
  // No channel: the link is only shown.
  await dialog.getByRole('switch', { name: tr('totp.invite.byEmail') }).uncheck();
  await dialog.getByRole('button', { name: tr('totp.invite.send', { n: 1 }) }).click();
  const link = dialog.getByLabel(tr('totp.invite.link'));
  await link.waitFor();
  const shown = (await link.inputValue()).trim();
  assert.match(shown, /\/totp\/bind\?token=[0-9a-f]{64}$/);
  // The link works: the binding page's API accepts its token.
  const token = shown.split('token=')[1];
  const bind = await env.api('GET', `/api/v1/provision/token/${token}`);
  assert.equal(bind.username, 'frank');
  await dialog.locator('.dialog-foot').getByRole('button', { name: tr('totp.close') }).click();
  await row.getByText(tr('totp.inviteSent')).waitFor();

  // A batch of two, one of them without an e-mail address: both get a link, and the missing
  // address is reported for its user.
  await env.createUser(admin, { username: 'gina', email: 'gina@example.test' });
  await env.createUser(admin, { username: 'hugo' });
  for (const name of ['gina', 'hugo']) {
    await page.locator('tr', { hasText: name }).getByRole('checkbox').check();
  }
  await page.getByRole('button', { name: tr('totp.inviteSelected', { n: 2 }) }).click();
  // No mail server is configured, so e-mail starts off; asked for anyway, it reports per user.
  await dialog.getByRole('switch', { name: tr('totp.invite.byEmail') }).check();
  await dialog.getByRole('button', { name: tr('totp.invite.send', { n: 2 }) }).click();
  await dialog.getByText(tr('totp.invite.batchSummary', { ok: 2, failed: 0 })).waitFor();
  for (const name of ['gina', 'hugo']) {
    const link = await dialog.getByLabel(tr('totp.invite.linkFor', { name })).inputValue();
    const token = link.split('token=')[1];
    assert.equal((await env.api('GET', `/api/v1/provision/token/${token}`)).username, name);
  }
  await dialog.locator('tr', { hasText: 'hugo' }).getByText('用户未配置邮箱地址').waitFor();
});

test('helpdesk invites without ever seeing a link, and cannot invite an administrator', async (t) => {
  const desk = await env.createUser(admin, { username: 'desk-invites', role: 'helpdesk' });
  await env.createUser(admin, { username: 'ivan' });
  await env.createUser(admin, { username: 'boss-invite', role: 'admin' });
  const page = await env.newPage(t);
  await openConsole(page, accessToken(desk), '#/totp');
  const row = page.locator('tr', { hasText: 'ivan' });
  await row.getByRole('button', { name: tr('totp.inviteNamed', { name: 'ivan' }) }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('switch', { name: tr('totp.invite.byEmail') }).uncheck();
  await dialog.getByText(tr('totp.invite.noChannelHelpdesk')).waitFor();
  await dialog.getByRole('button', { name: tr('totp.invite.send', { n: 1 }) }).click();
  await dialog.getByText(tr('totp.invite.linkWithheld')).waitFor();
  assert.equal(await dialog.getByLabel(tr('totp.invite.link')).count(), 0);
  assert.equal(await dialog.locator('input').count(), 0);
  await dialog.locator('.dialog-foot').getByRole('button', { name: tr('totp.close') }).click();
  await row.getByText(tr('totp.inviteSent')).waitFor();
  const boss = page.locator('tr', { hasText: 'boss-invite' });
  await boss.waitFor();
  assert.equal(
    await boss.getByRole('button', { name: tr('totp.inviteNamed', { name: 'boss-invite' }) }).count(),
    0,
  );
});

test('an emergency bypass is requested by one administrator and approved by another', async (t) => {
  const target = await env.createUser(admin, { username: 'lost-phone', display_name: 'Lost Phone' });
  const details = async (page) => {
    await page.getByRole('button', { name: tr('users.openDetails', { name: 'lost-phone' }) }).click();
    return page.getByRole('dialog', { name: tr('users.detailsTitle', { name: 'lost-phone' }) });
  };
  const first = await openUsers(t);
  let panel = await details(first);
  await panel.getByLabel(tr('users.bypass.hours')).selectOption('2');
  await panel.getByLabel(tr('users.bypass.reason')).fill('phone lost on a trip');
  await panel.getByRole('button', { name: tr('users.bypass.request') }).click();
  await panel.getByText(tr('users.bypass.fourEyes')).waitFor();
  assert.ok(await panel.getByRole('button', { name: tr('users.bypass.approve') }).isDisabled());

  const other = await env.createUser(admin, { username: 'second-admin', role: 'admin' });
  const second = await openUsers(t, accessToken(other));
  panel = await details(second);
  await panel.getByText('phone lost on a trip').waitFor();
  await panel.getByRole('button', { name: tr('users.bypass.approve') }).click();
  await panel.getByText(tr('users.bypass.active')).first().waitFor();
  const stored = await get(`/api/v1/users/${target.id}`);
  const hours = (Date.parse(stored.bypass_until) - Date.now()) / 3_600_000;
  assert.ok(hours > 1.9 && hours <= 2, `bypass ends in about 2 hours, not ${hours}`);

  await panel.getByRole('button', { name: tr('users.bypass.clear') }).click();
  await panel.getByRole('button', { name: tr('users.bypass.request') }).waitFor();
  assert.equal((await get(`/api/v1/users/${target.id}`)).bypass_until, null);
});

test('helpdesk and auditor see users with only the actions their role allows', async (t) => {
  for (const role of ['helpdesk', 'auditor']) {
    const account = await env.createUser(admin, { username: `${role}-1`, role });
    const page = await openUsers(t, accessToken(account));
    // Earlier tests created more users than one page holds: the search finds her.
    await page.getByPlaceholder(tr('users.searchPlaceholder')).fill('carol');
    await userRow(page, 'carol').waitFor();
    assert.equal(await page.getByRole('button', { name: tr('users.create') }).count(), 0, role);
    assert.equal(await page.getByRole('button', { name: tr('users.import.open') }).count(), 0, role);
    assert.equal(
      await page.getByRole('button', { name: tr('users.editNamed', { name: 'carol' }) }).count(),
      0,
      role,
    );
    // Helpdesk may unlock and invite; the auditor only reads.
    await page.getByRole('button', { name: tr('users.moreNamed', { name: 'carol' }) }).click();
    const unlock = page.getByRole('menuitem', { name: tr('users.action.unlock') });
    assert.equal(await unlock.count(), role === 'helpdesk' ? 1 : 0, role);
    assert.equal(await page.getByRole('menuitem', { name: tr('users.action.delete') }).count(), 0, role);
  }
});

test('a role sees the forbidden view on a route it may not open, and English leaves no key untranslated', async (t) => {
  const account = await env.createUser(admin, { username: 'auditor-2', role: 'auditor' });
  const page = await env.newPage(t);
  await openConsole(page, accessToken(account), '#/settings');
  await page.getByTestId('forbidden').waitFor();

  await page.selectOption('#lang-select', 'en-US');
  for (const [route, heading] of [
    ['#/', 'dashboard.title'],
    ['#/users', 'users.title'],
    ['#/totp', 'totp.title'],
  ]) {
    await page.goto(env.url(`/${route}`));
    await page.getByRole('heading', { name: tr(heading, {}, 'en-US') }).waitFor();
    await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
    const text = await page.locator('body').innerText();
    assert.doesNotMatch(text, /\b(dashboard|users|totp|common|app|nav|roles)\.[a-zA-Z]/, route);
  }
});
