// A newcomer's first hour, through the pages only and in English: the seeded administrator's
// first sign-in with enrolment from the QR code, the dashboard saying that RADIUS listens but no
// device can reach it yet, a RADIUS client, a user with a password, the user's enrolment through
// an invitation link, and then radclient signing in with password and code as a VPN would. The
// decision shows up among the sign-in records. Codes come from oathtool, QR codes are read by
// zbarimg, the RADIUS peer is radclient.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, test } from 'node:test';
import { packText, readQR, screenshot, setupBrowserTests, totpCode } from './harness.mjs';

const tr = (key, params = {}) => packText(key, params, 'en-US');

let env;
before(async () => {
  env = await setupBrowserTests();
});
after(async () => {
  await env?.close();
});

// radclient as the VPN gateway: one Access-Request, its printed answer.
function radclient(port, secret, attributes) {
  return new Promise((resolve, reject) => {
    const p = spawn('/usr/bin/radclient', ['-x', '-r', '1', '-t', '5', `127.0.0.1:${port}`, 'auth', secret]);
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (out += d));
    const timer = setTimeout(() => p.kill('SIGKILL'), 30_000);
    p.on('error', reject);
    p.on('close', () => {
      clearTimeout(timer);
      resolve(out);
    });
    p.stdin.end(`${attributes}\n`);
  });
}

test('from a fresh installation to a VPN sign-in over RADIUS, through the pages only', async (t) => {
  const page = await env.newPage(t, { locale: 'en-US' });

  // The seeded administrator's first sign-in enrols the authenticator from the QR code.
  await page.goto(env.url('/login.html'));
  await page.getByRole('heading', { name: tr('login.heading') }).waitFor();
  await page.getByLabel(tr('login.password.username')).fill('admin');
  await page.getByLabel(tr('login.password.password')).fill(env.server.admin.password);
  await page.getByRole('button', { name: tr('login.password.submit') }).click();
  const adminSeed = (await readQR(page.getByTestId('enrol-qr'))).searchParams.get('secret');
  assert.match(adminSeed, /^[A-Z2-7]+$/);
  await page.getByLabel(tr('bind.enrol.codeLabel')).fill(await totpCode(adminSeed));
  await page.getByRole('button', { name: tr('login.bind.confirm') }).click();
  await page.waitForURL((u) => u.pathname === '/index.html' && u.hash === '#/');
  const token = await page.evaluate(() => localStorage.getItem('auth_token'));
  const get = (p) => env.api('GET', p, { token });

  // The dashboard: RADIUS listens, and nothing can reach it until a client exists.
  const radius = await get('/api/v1/radius/config');
  const note = page.locator('[data-note=radius]');
  await note.getByText(tr('dashboard.radiusNote.noClients', { auth: radius.auth_port, acct: radius.acct_port })).waitFor();
  await screenshot(page, 'first-hour-dashboard');

  // The VPN gateway as a RADIUS client; the form says what the gateway must send.
  await note.getByRole('link', { name: tr('dashboard.radiusNote.addClient') }).click();
  await page.getByRole('button', { name: tr('radius.action.newClient') }).first().click();
  const dialog = page.getByRole('dialog', { name: tr('radius.client.newTitle') });
  await dialog.getByText(tr('radius.client.sendCode')).waitFor();
  const secret = 'Gateway-Secret-1';
  await dialog.locator('input[name=name]').fill('office-vpn');
  await dialog.locator('input[name=ip_address]').fill('127.0.0.1');
  await dialog.locator('input[name=secret]').fill(secret);
  await dialog.getByRole('button', { name: tr('radius.action.save') }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('tr', { hasText: 'office-vpn' }).waitFor();

  // A person with a password (the VPN's first factor).
  await page.goto(env.url('/index.html#/users'));
  await page.getByRole('button', { name: tr('users.create') }).first().click();
  const form = page.locator('form.users-form');
  const password = 'Vpn-Person-Passw0rd';
  await form.getByLabel(tr('users.field.username')).fill('dana');
  await form.getByLabel(tr('users.field.password')).fill(password);
  await form.getByRole('button', { name: tr('users.form.create') }).click();
  await page.locator('tr', { hasText: 'dana' }).first().waitFor();

  // Her invitation: without a mail server the link is shown, and it enrols her phone.
  await page.goto(env.url('/index.html#/totp'));
  const row = page.locator('tr', { hasText: 'dana' });
  await row.getByRole('button', { name: tr('totp.inviteNamed', { name: 'dana' }) }).click();
  const invite = page.getByRole('dialog');
  assert.equal(await invite.getByRole('switch', { name: tr('totp.invite.byEmail') }).isChecked(), false);
  await invite.getByRole('button', { name: tr('totp.invite.send', { n: 1 }) }).click();
  const link = (await invite.getByLabel(tr('totp.invite.link')).inputValue()).trim();
  assert.match(link, /\/totp\/bind\?token=[0-9a-f]{64}$/);

  const phone = await env.newPage(t, { locale: 'en-US' });
  await phone.goto(link);
  await phone.getByText(tr('bind.subtitle', { name: 'dana' })).waitFor();
  const seed = (await readQR(phone.getByTestId('enrol-qr'))).searchParams.get('secret');
  await phone.getByLabel(tr('bind.enrol.codeLabel')).fill(await totpCode(seed));
  await phone.getByRole('button', { name: tr('bind.enrol.confirm') }).click();
  await phone.getByTestId('bind-done').waitFor();

  // The gateway asks: a wrong code is refused, the right one accepted.
  const attrs = (code) => `User-Name=dana,User-Password=${password}:${code},Calling-Station-Id=02-00-00-00-00-09`;
  const refused = await radclient(radius.auth_port, secret, attrs('000000'));
  assert.match(refused, /Received Access-Reject/, refused);
  const accepted = await radclient(radius.auth_port, secret, attrs(await totpCode(seed)));
  assert.match(accepted, /Received Access-Accept/, accepted);

  // Both decisions are sign-in records of the RADIUS channel.
  await page.goto(env.url('/index.html#/auth-records'));
  await page.getByLabel(tr('authRecords.filter.authType')).selectOption('radius');
  const records = page.locator('tbody tr', { hasText: 'dana' });
  await records.nth(1).waitFor();
  assert.equal(await records.count(), 2);
  assert.match(await records.first().innerText(), new RegExp(tr('authRecords.type.radius')));

  // With a client in place the dashboard no longer warns.
  await page.goto(env.url('/index.html#/'));
  await page.locator('.dash-health-row').first().waitFor();
  await page.getByText(tr('dashboard.radiusNote.addClient')).waitFor({ state: 'detached' });
  await screenshot(page, 'first-hour-records');
});
