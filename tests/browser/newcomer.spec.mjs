// The first hour with the console: the language a browser asks for, addresses that a phone can
// reach in enrolment QR codes and invitation links, invitations without a mail server, the import
// preview on a laptop screen, times in the reader's own zone and users without a password.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { openConsole, packText, screenshot, setupBrowserTests } from './harness.mjs';

const tr = (key, params = {}, lang = 'en-US') => packText(key, params, lang);

const SITE = 'https://mfa.example.test';

let env;
let admin;
before(async () => {
  env = await setupBrowserTests();
  admin = await env.signInAdmin();
});
after(async () => {
  await env?.close();
});

const call = (method, p, body) => env.api(method, p, { token: admin.access_token, body });

// Sets the site address of Settings -> General ('' clears it), keeping the group's other values.
async function setSiteURL(url) {
  const general = await call('GET', '/api/v1/settings/general');
  await call('POST', '/api/v1/settings/general', { ...general, site_url: url });
}

// A page with English chosen, signed in, on `route`.
async function openEnglish(t, route, opts = {}) {
  const page = await englishPage(t, opts);
  await openConsole(page, admin, route);
  await page.locator('.page-header h1').first().waitFor();
  return page;
}

async function englishPage(t, opts = {}) {
  const page = await env.newPage(t, { locale: 'en-US', ...opts });
  await page.addInitScript(() => localStorage.setItem('lang', 'en-US'));
  return page;
}

// A loopback port that nothing listens on: a mail server there refuses at once.
async function closedPort() {
  const srv = net.createServer();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

test('an English browser gets English pages at first visit, with a labelled language menu', async (t) => {
  const page = await env.newPage(t, { locale: 'en-US' });
  await page.goto(env.url('/login.html'));
  await page.getByRole('heading', { name: tr('login.heading') }).waitFor();
  // The menu is named, and the name is on screen rather than for screen readers only.
  const menu = page.getByLabel(tr('app.language'), { exact: true });
  assert.equal(await menu.inputValue(), 'en-US');
  const label = page.locator('label[for="page-lang"]');
  assert.ok((await label.boundingBox()).width > 20, 'language label is visible');

  const console_ = await env.newPage(t, { locale: 'en-US' });
  await openConsole(console_, admin, '#/users');
  await console_.getByRole('heading', { name: tr('users.title') }).waitFor();
  assert.equal(await console_.getByLabel(tr('app.language'), { exact: true }).inputValue(), 'en-US');
  assert.ok((await console_.locator('label[for="lang-select"]').boundingBox()).width > 20);

  // A choice made on the page wins over the browser's language from then on.
  await console_.locator('#lang-select').selectOption('zh-CN');
  await console_.reload();
  await console_.getByRole('heading', { name: tr('users.title', {}, 'zh-CN') }).waitFor();
});

test('switching the language keeps the open tab and what was typed', async (t) => {
  const page = await openEnglish(t, '#/settings');
  await page.getByRole('tab', { name: tr('settings.tab.email') }).click();
  const host = page.locator('input[name="smtp_host"]');
  await host.fill('mail.example.test');
  await page.locator('#lang-select').selectOption('zh-CN');
  await page.getByRole('tab', { name: tr('settings.tab.email', {}, 'zh-CN') }).waitFor();
  assert.equal(
    await page.getByRole('tab', { name: tr('settings.tab.email', {}, 'zh-CN') }).getAttribute('aria-selected'),
    'true',
  );
  assert.equal(await host.inputValue(), 'mail.example.test');
  await page.getByText(tr('settings.email.smtp_host', {}, 'zh-CN'), { exact: true }).waitFor();
});

test('the first sign-in shows the address its QR code carries and warns about a loopback one', async (t) => {
  const signInFresh = async (username, expected) => {
    const account = await env.createUser(admin, { username, role: 'admin', email: `${username}@example.test` });
    const page = await englishPage(t);
    await page.goto(env.url('/login.html'));
    await page.getByLabel(tr('login.password.username')).fill(username);
    await page.getByLabel(tr('login.password.password')).fill(account.password);
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/v1/login'));
    await page.getByRole('button', { name: tr('login.password.submit') }).click();
    const body = await (await answer).json();
    assert.equal(body.data.requires_bind, true);
    assert.equal(body.data.server_base_url, expected);
    await page.getByTestId('enrol-qr').waitFor();
    const note = page.getByTestId('address-note');
    await note.getByText(expected, { exact: true }).waitFor();
    return { page, note };
  };

  // No site address: the server falls back to the address the browser used, a loopback one here.
  await setSiteURL('');
  const loop = await signInFresh('first-admin-a', env.server.base);
  assert.equal(await loop.note.getAttribute('data-loopback'), 'true');
  await loop.note.getByText(tr('bind.enrol.addressLoopback')).waitFor();
  await screenshot(loop.page, 'first-sign-in-loopback');

  // With a site address set, the QR code carries it.
  await setSiteURL(SITE);
  const site = await signInFresh('first-admin-b', SITE);
  assert.equal(await site.note.getAttribute('data-loopback'), 'false');
  assert.equal(await site.note.getByText(tr('bind.enrol.addressLoopback')).count(), 0);
  await setSiteURL('');
});

test('the invitation dialog names the link address, leaves e-mail off without a mail server and points a failed mail to the settings', async (t) => {
  await env.createUser(admin, { username: 'ivy', email: 'ivy@example.test' });
  const byEmail = (dialog) => dialog.getByRole('switch', { name: tr('totp.invite.byEmail') });
  const invite = async (page) => {
    await page.getByRole('button', { name: tr('totp.inviteNamed', { name: 'ivy' }) }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByTestId('address-note').waitFor();
    return dialog;
  };
  const sentLink = async (dialog) => {
    await dialog.getByRole('button', { name: tr('totp.invite.send', { n: 1 }) }).click();
    const link = dialog.getByLabel(tr('totp.invite.link'));
    await link.waitFor();
    return (await link.inputValue()).trim();
  };

  // No site address and no mail server.
  await setSiteURL('');
  let page = await openEnglish(t, '#/totp');
  let dialog = await invite(page);
  const note = dialog.getByTestId('address-note');
  await note.getByText(env.server.base, { exact: true }).waitFor();
  assert.equal(await note.getAttribute('data-loopback'), 'true');
  await note.getByText(tr('totp.invite.addressLoopback')).waitFor();
  await note.getByText(tr('totp.invite.addressDerived')).waitFor();
  await dialog.getByTestId('no-mail-server').waitFor();
  assert.equal(await byEmail(dialog).isChecked(), false);
  await screenshot(page, 'invite-loopback');
  assert.ok((await sentLink(dialog)).startsWith(`${env.server.base}/totp/bind?token=`));
  await dialog.locator('.dialog-foot').getByRole('button', { name: tr('totp.close') }).click();
  await dialog.waitFor({ state: 'detached' });

  // A site address and a mail server that refuses: e-mail is chosen, the links carry the site
  // address, and the failure sends the reader to the e-mail settings.
  await setSiteURL(SITE);
  const mail = await call('GET', '/api/v1/settings/email');
  await call('POST', '/api/v1/settings/email', {
    ...mail, smtp_host: '127.0.0.1', smtp_port: await closedPort(), smtp_use_tls: false,
    smtp_from_address: 'mfa@example.test', smtp_password: '', dkim_private_key: '',
  });
  page = await openEnglish(t, '#/totp');
  dialog = await invite(page);
  await dialog.getByTestId('address-note').getByText(SITE, { exact: true }).waitFor();
  assert.equal(await dialog.getByTestId('address-note').getAttribute('data-loopback'), 'false');
  await page.waitForFunction(() => document.querySelector('[role=dialog] [role=switch]').checked);
  assert.equal(await dialog.getByTestId('no-mail-server').count(), 0);
  assert.ok((await sentLink(dialog)).startsWith(`${SITE}/totp/bind?token=`));
  await dialog.getByText(tr('totp.invite.emailFailed')).waitFor();
  await dialog.getByTestId('mail-failed-hint').getByText(tr('totp.invite.emailFailedHint')).waitFor();

  await call('POST', '/api/v1/settings/email', { ...mail, smtp_host: '', smtp_password: '', dkim_private_key: '' });
  await setSiteURL('');
});

test('the import preview fits a 1366 px window', async (t) => {
  const page = await openEnglish(t, '#/users', { viewport: { width: 1366, height: 768 } });
  await page.getByRole('button', { name: tr('users.import.open') }).click();
  const dialog = page.getByRole('dialog');
  await dialog.locator('input[type=file]').setInputFiles({
    name: 'staff.csv',
    mimeType: 'text/csv',
    buffer: Buffer.from(
      'username,display_name,email,phone,role\n' +
        'alexandra.montgomery,Alexandra Montgomery-Whitfield,alexandra.montgomery-whitfield@subsidiary.example.com,+86 138 0000 0001,helpdesk\n' +
        'christopher.vanderbilt,Christopher Vanderbilt,christopher.vanderbilt@procurement.example.com,+86 138 0000 0002,chief\n' +
        'wei.zhang,张伟,wei.zhang@example.com,13800000003,user\n',
    ),
  });
  const wrap = dialog.locator('.users-import-preview .table-wrap');
  await wrap.locator('tbody tr').nth(2).waitFor();
  const { scroll, client } = await wrap.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
  await screenshot(page, 'import-preview-1366');
  assert.ok(scroll <= client + 1, `preview needs ${scroll} px in ${client} px`);
});

test('times show in the browser time zone and name it', async (t) => {
  const client = await call('POST', '/api/v1/radius/clients', {
    name: 'vpn-gateway', ip_address: '192.0.2.10', secret: 'shared-secret-1', use_radsec: 0, status: 1,
    require_message_authenticator: false,
  });
  const created = new Date(client?.created_at ?? (await call('GET', '/api/v1/radius/clients')).clients[0].created_at);
  assert.ok(!Number.isNaN(created.getTime()));
  const hour = new Intl.DateTimeFormat('en-US', { hour: 'numeric', hour12: true, timeZone: 'America/New_York' })
    .formatToParts(created).find((p) => p.type === 'hour').value;

  const page = await openEnglish(t, '#/radius', { timezoneId: 'America/New_York' });
  const cell = page.locator('tr', { hasText: 'vpn-gateway' }).locator('td').nth(5);
  const text = await cell.innerText();
  // December in New York: Eastern Standard Time, named, and the hour of that zone.
  assert.match(text, /\bEST\b/);
  assert.match(text, new RegExp(`\\b${hour}:\\d\\d:\\d\\d\\s?[AP]M`));
});

test('the user form says when a user has no password', async (t) => {
  await env.createUser(admin, { username: 'no-password', role: 'user' });
  await env.createUser(admin, { username: 'has-password', role: 'user', password: 'Long-enough-1!' });
  const list = (await call('GET', '/api/v1/users?page_size=100')).list;
  const byName = Object.fromEntries(list.map((u) => [u.username, u]));
  assert.equal(byName['no-password'].has_password, false);
  assert.equal(byName['has-password'].has_password, true);
  assert.equal(byName[env.server.admin.username].has_password, true);
  for (const u of list) assert.equal('password' in u, false, u.username);
  const one = await call('GET', `/api/v1/users/${byName['no-password'].id}`);
  assert.equal(one.has_password, false);

  const page = await openEnglish(t, '#/users');
  const form = page.locator('form.users-form');
  for (const [name, hint] of [['no-password', 'users.form.passwordNone'], ['has-password', 'users.form.passwordKeep']]) {
    await page.getByRole('button', { name: tr('users.editNamed', { name }) }).click();
    await form.getByText(tr(hint)).waitFor();
    await form.getByRole('button', { name: tr('users.cancel') }).click();
    await form.waitFor({ state: 'detached' });
  }
});
