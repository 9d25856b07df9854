// The integration and system views (LDAP, RADIUS, SAML, push, maintenance, settings) against the
// real server: they open cleanly in both languages, their main actions reach the server, and the
// helpdesk role is kept out of all but push.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openConsole, screenshot, setupBrowserTests, signAccessToken } from './harness.mjs';

// Known to the test so that it can issue a token for a role the password sign-in does not admit.
const jwtSecret = `console-c-${randomBytes(18).toString('hex')}`;

let env;
let admin;
before(async () => {
  env = await setupBrowserTests({ env: { JWT_SECRET: jwtSecret } });
  admin = await env.signInAdmin();
});
after(async () => {
  await env?.close();
});

async function settle(page) {
  await page.waitForLoadState('networkidle');
  await page.locator('[aria-busy="true"]').first().waitFor({ state: 'detached', timeout: 10_000 }).catch(() => {});
}

// A page in the given language, signed in as `tokens`, on `route`.
async function open(t, tokens, route, { lang = 'en-US', allow = [], waitHeader = true } = {}) {
  const page = await env.newPage(t, { allow });
  await page.addInitScript((l) => localStorage.setItem('lang', l), lang);
  await openConsole(page, tokens, route);
  if (waitHeader) await page.locator('.page-header h1').waitFor();
  // The view is drawn again once the language pack is in: forms are filled after that.
  await settle(page);
  return page;
}

// Language keys of these views left untranslated on the page (t() shows a missing key as is).
const RAW_KEY = /\b(?:ldap|radius|saml|push|maintenance|settings|common|app)\.[a-zA-Z]+(?:\.[\w-]+)*\b/g;
async function rawKeys(page) {
  const text = await page.locator('body').innerText();
  return [...new Set(text.match(RAW_KEY) || [])];
}

// Each view, and each tab of it, in both languages.
const VIEWS = [
  ['#/ldap', []],
  ['#/radius', ['tab-sessions', 'tab-config']],
  ['#/saml', []],
  ['#/push', ['tab-devices', 'tab-config']],
  ['#/maintenance', []],
  ['#/settings', ['tab-security', 'tab-email', 'tab-sms', 'tab-auth-app', 'tab-theme', 'tab-https', 'tab-apikey', 'tab-backup']],
];

test('every view and tab opens without an error or an untranslated text', async (t) => {
  for (const lang of ['zh-CN', 'en-US']) {
    for (const [route, tabs] of VIEWS) {
      const page = await open(t, admin, route, { lang });
      await settle(page);
      const seen = await rawKeys(page);
      for (const id of tabs) {
        await page.locator(`#${id}`).click();
        await settle(page);
        seen.push(...(await rawKeys(page)));
      }
      assert.deepEqual(seen, [], `${lang} ${route}`);
      if (lang === 'en-US') await screenshot(page, `console-c${route.slice(1).replace('/', '-')}`);
      await page.close();
    }
  }
});

test('RADIUS clients are created, edited and deleted, their secret never shown', async (t) => {
  const page = await open(t, admin, '#/radius');
  const secret = 'Shared-Secret-77';
  await page.getByRole('button', { name: 'New client' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'New RADIUS client' });
  await dialog.locator('input[name=name]').fill('vpn-gw');
  await dialog.locator('input[name=ip_address]').fill('10.20.30.40');
  await dialog.locator('input[name=secret]').fill(secret);
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  const row = page.locator('tr', { hasText: 'vpn-gw' });
  await row.waitFor();
  assert.match(await row.innerText(), /10\.20\.30\.40/);
  assert.ok(!(await page.content()).includes(secret), 'the secret appears in the page');

  const [stored] = await env.server.sql("SELECT id, shared_secret FROM radius_clients WHERE name = 'vpn-gw'");
  assert.ok(stored, 'client row written');
  assert.notEqual(stored[1], secret, 'the secret is stored sealed');

  // Editing with the secret left blank renames and keeps the stored secret.
  await row.getByRole('button', { name: 'Edit client vpn-gw' }).click();
  const edit = page.getByRole('dialog', { name: 'Edit client vpn-gw' });
  assert.equal(await edit.locator('input[name=secret]').inputValue(), '');
  await edit.locator('input[name=name]').fill('vpn-gw-2');
  await edit.getByRole('button', { name: 'Save' }).click();
  await edit.waitFor({ state: 'detached' });
  await page.locator('tr', { hasText: 'vpn-gw-2' }).waitFor();
  const [[, kept]] = await env.server.sql(`SELECT name, shared_secret FROM radius_clients WHERE id = ${stored[0]}`);
  assert.equal(kept, stored[1]);

  // The client test answers field by field.
  await page.locator('tr', { hasText: 'vpn-gw-2' }).getByRole('button', { name: 'Test client vpn-gw-2' }).click();
  const check = page.getByRole('dialog', { name: 'Check of client vpn-gw-2' });
  await check.locator('.kc-check-row').first().waitFor();
  assert.match(await check.innerText(), /10\.20\.30\.40[\s\S]*16[\s\S]*RADIUS\/UDP/);
  await check.getByRole('button', { name: 'Close' }).last().click();

  // Deleting asks, naming the client.
  await page.locator('tr', { hasText: 'vpn-gw-2' }).getByRole('button', { name: 'Delete client vpn-gw-2' }).click();
  const ask = page.getByRole('dialog', { name: 'Delete RADIUS client' });
  assert.match(await ask.innerText(), /vpn-gw-2 \(10\.20\.30\.40\)/);
  await ask.getByRole('button', { name: 'Delete' }).click();
  await page.locator('tr', { hasText: 'vpn-gw-2' }).waitFor({ state: 'detached' });
  const list = await env.api('GET', '/api/v1/radius/clients', { token: admin.access_token });
  assert.equal(list.total, 0);
});

test('RADIUS sessions export the filtered list as CSV', async (t) => {
  await env.server.sql(
    "INSERT INTO radius_sessions (enterprise_id, username, session_id, client_ip, nas_ip_address, status, " +
      "session_time_sec, input_octets, output_octets, started_at, updated_at, created_at) VALUES " +
      "(1, 'carol', 'S-100', '10.0.0.9', '10.0.0.1', 'start', 5, 10, 20, now(), now(), now())," +
      "(1, 'dave', 'S-200', '10.0.0.8', '10.0.0.1', 'stop', 9, 30, 40, now(), now(), now())",
  );
  const page = await open(t, admin, '#/radius');
  await page.locator('#tab-sessions').click();
  await page.locator('tr', { hasText: 'S-200' }).waitFor();
  await page.getByLabel('User', { exact: true }).fill('carol');
  await page.locator('tr', { hasText: 'S-200' }).waitFor({ state: 'detached' });
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Export CSV' }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^radius-sessions-\d{8}-\d{6}\.csv$/);
  const lines = (await streamText(await download.createReadStream())).trim().split(/\r?\n/);
  assert.equal(lines[0], 'username,session_id,client_ip,nas_ip,nas_identifier,status,session_time_sec,input_octets,output_octets,started_at,stopped_at,updated_at');
  assert.equal(lines.length, 2);
  assert.match(lines[1], /^carol,S-100,10\.0\.0\.9,10\.0\.0\.1,,start,5,10,20,/);
});

async function streamText(stream) {
  const parts = [];
  for await (const chunk of stream) parts.push(chunk);
  return Buffer.concat(parts).toString('utf8');
}

test('general settings survive a reload', async (t) => {
  const page = await open(t, admin, '#/settings');
  const form = page.locator('form[data-group=general]');
  await form.locator('input[name=site_name]').fill('Korvane QA');
  await form.locator('input[name=session_timeout]').fill('45');
  const selfRegister = form.getByRole('switch', { name: 'Allow self-registration' });
  const before = await selfRegister.isChecked();
  await selfRegister.click();
  await form.getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast', { hasText: 'Settings saved' }).waitFor();

  await page.reload();
  await settle(page);
  const again = page.locator('form[data-group=general]');
  await again.locator('input[name=site_name]').waitFor();
  assert.equal(await again.locator('input[name=site_name]').inputValue(), 'Korvane QA');
  assert.equal(await again.locator('input[name=session_timeout]').inputValue(), '45');
  assert.equal(await again.getByRole('switch', { name: 'Allow self-registration' }).isChecked(), !before);
  const stored = await env.api('GET', '/api/v1/settings/general', { token: admin.access_token });
  assert.equal(stored.site_name, 'Korvane QA');
  assert.equal(stored.session_timeout, 45);
  assert.equal(stored.allow_self_register, !before);
});

// Status of an API-key call: 401 when the key is not the enterprise's.
async function keyStatus(key) {
  const res = await fetch(env.url('/api/v1/auth/push/status?challenge_id=none'), { headers: { 'X-API-Key': key } });
  return res.status;
}

test('a rotated API key is shown once, after the confirmation word', async (t) => {
  const { api_key: oldKey } = await env.api('POST', '/api/v1/settings/apikey/rotate', { token: admin.access_token });
  const page = await open(t, admin, '#/settings');
  await page.locator('#tab-apikey').click();
  await page.locator('[data-field=api-key-masked]').waitFor();
  await page.getByRole('button', { name: 'Rotate API key' }).click();
  const ask = page.getByRole('dialog', { name: 'Rotate the API key' });
  const go = ask.getByRole('button', { name: 'Rotate API key' });
  assert.equal(await go.isDisabled(), true, 'rotation must wait for the word');
  await ask.locator('input').fill('ROTATE');
  await go.click();
  const shown = page.locator('[data-testid=api-key-once] input');
  await shown.waitFor();
  const fresh = await shown.inputValue();
  assert.notEqual(fresh, oldKey);
  await page.locator('[data-testid=api-key-once] [role=note]').waitFor();
  assert.equal(await page.locator('[data-field=api-key-masked]').innerText(), `${fresh.slice(0, 8)}${'*'.repeat(32)}`);
  assert.notEqual(await keyStatus(fresh), 401, 'the key shown is the enterprise key');
  assert.equal(await keyStatus(oldKey), 401, 'the old key stopped working');

  await page.reload();
  await page.locator('#tab-apikey').click();
  await page.locator('[data-field=api-key-masked]').waitFor();
  assert.ok(!(await page.locator('body').innerText()).includes(fresh), 'the key is shown again');
});

// A loopback port nothing listens on.
function closedPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

test('an LDAP test against a closed port reports each step', async (t) => {
  const port = await closedPort();
  const page = await open(t, admin, '#/ldap', { allow: [/400 POST \S+\/api\/v1\/ldap\/test/] });
  const form = page.locator('form', { has: page.locator('input[name=host]') });
  await form.locator('input[name=host]').fill('127.0.0.1');
  await form.locator('input[name=port]').fill(String(port));
  await form.locator('input[name=bind_dn]').fill('cn=reader,dc=example,dc=test');
  await form.locator('input[name=bind_password]').fill('secret-pw');
  await form.getByRole('button', { name: 'Test connection' }).click();
  const result = page.locator('[data-testid=ldap-test-result]');
  await result.waitFor();
  const state = async (key) => (await result.locator(`[data-check=${key}]`).getAttribute('class')).replace('kc-check-row ', '');
  assert.equal(await state('server'), 'kc-ok');
  assert.match(await result.locator('[data-check=server]').innerText(), new RegExp(`127\\.0\\.0\\.1:${port}`));
  assert.equal(await state('connect'), 'kc-failed');
  for (const later of ['starttls', 'bind', 'search']) assert.equal(await state(later), 'kc-skipped', later);
  assert.equal(await state('result'), 'kc-failed');
  // The whole server text on the result line, the directory's reason on the failed step.
  const whole = (await result.locator('[data-check=result] .kc-detail').innerText()).trim();
  const reason = (await result.locator('[data-check=connect] .kc-detail').innerText()).trim();
  assert.match(whole, /^连接失败: 连接 LDAP 服务器失败: ./);
  assert.ok(reason && !reason.includes('连接 LDAP 服务器失败') && whole.endsWith(reason), reason);
  await screenshot(page, 'console-c-ldap-test');
});

// An access token as the server issues them (HS256 over the server's claims).
const accessToken = (user) => signAccessToken(jwtSecret, user, 900);

// The console's password sign-in admits administrators only, so the helpdesk session is a token
// issued with the server's key for a real helpdesk account.
test('helpdesk may open push only', async (t) => {
  const user = await env.createUser(admin, { username: 'desk1', role: 'helpdesk', email: 'desk1@example.test' });
  const desk = { access_token: accessToken(user) };
  const me = await env.api('GET', '/api/v1/auth/me', { token: desk.access_token });
  assert.equal(me.role, 'helpdesk');
  for (const route of ['#/ldap', '#/radius', '#/saml', '#/maintenance', '#/settings']) {
    const page = await open(t, desk, route, { waitHeader: false });
    await page.locator('[data-testid=forbidden]').waitFor();
    await page.close();
  }
  const page = await open(t, desk, '#/push');
  await settle(page);
  assert.equal(await page.locator('[data-testid=forbidden]').count(), 0);
  assert.equal(await page.locator('#tab-config').count(), 0, 'push configuration is for administrators');
  await page.getByRole('button', { name: 'New push challenge' }).first().waitFor();
});

test('SAML: a saved provider gets an SP certificate, and regenerating it asks first', async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'console-c-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(dir, 'idp.key'),
    '-out', path.join(dir, 'idp.pem'), '-days', '30', '-subj', '/CN=idp.example.test'], { stdio: 'ignore' });
  const page = await open(t, admin, '#/saml');
  await page.locator('input[name=idp_entity_id]').fill('https://idp.example.test/metadata');
  await page.locator('input[name=idp_sso_url]').fill('https://idp.example.test/sso');
  await page.locator('textarea[name=idp_certificate]').fill(readFileSync(path.join(dir, 'idp.pem'), 'utf8'));
  rmSync(dir, { recursive: true, force: true });
  await page.getByRole('button', { name: 'Save configuration' }).click();
  const spCert = page.locator('textarea[name=sp_certificate]');
  await spCert.waitFor();
  const first = await spCert.inputValue();
  assert.match(first, /^-----BEGIN CERTIFICATE-----/);
  assert.equal(await page.locator('[data-field=metadata-url]').innerText(), env.url('/saml/metadata'));

  await page.getByRole('button', { name: 'Test configuration' }).click();
  await page.locator('.kc-outcome.kc-ok').waitFor();

  await page.getByRole('button', { name: 'Regenerate certificate' }).click();
  const ask = page.getByRole('dialog', { name: 'Regenerate the SP certificate' });
  assert.match(await ask.innerText(), /saml\/metadata/);
  await ask.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await spCert.inputValue(), first, 'cancelled, yet the certificate changed');
  await page.getByRole('button', { name: 'Regenerate certificate' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Regenerate certificate' }).click();
  await page.waitForFunction((before) => {
    const el = document.querySelector('textarea[name=sp_certificate]');
    return el && el.value && el.value !== before;
  }, first);
  const stored = await env.api('GET', '/api/v1/saml/config', { token: admin.access_token });
  assert.equal(await spCert.inputValue(), stored.config.sp_certificate);
});

test('a test mail shows the server\'s exact error', async (t) => {
  const port = await closedPort();
  const page = await open(t, admin, '#/settings', { allow: [/500 POST \S+\/api\/v1\/settings\/email\/test/] });
  await page.locator('#tab-email').click();
  const form = page.locator('form[data-group=email]');
  // The tab loads the stored group when it opens; typing before it arrives would be overwritten.
  await form.waitFor();
  await settle(page);
  await form.locator('input[name=smtp_host]').fill('127.0.0.1');
  await form.locator('input[name=smtp_port]').fill(String(port));
  await form.locator('input[name=smtp_user]').fill('mailer');
  await form.locator('input[name=smtp_password]').fill('mail-pw');
  await form.locator('input[name=smtp_from_address]').fill('mfa@example.test');
  await page.locator('input[name=test_address]').fill('someone@example.test');
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/v1/settings/email/test')),
    page.getByRole('button', { name: 'Send test mail' }).click(),
  ]);
  const { error } = await answer.json();
  assert.match(error, /^测试邮件发送失败: ./);
  const shown = page.locator('.kc-outcome.kc-failed');
  await shown.waitFor();
  assert.equal((await shown.locator('.kc-detail').innerText()).trim(), error);
});

test('push challenges: sent and approved from the console, a decision made elsewhere shows live', async (t) => {
  await env.createUser(admin, { username: 'bob', email: 'bob@example.test' });
  const page = await open(t, admin, '#/push');
  await page.getByRole('button', { name: 'New push challenge' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'New push challenge' });
  await dialog.locator('input[name=username]').fill('bob');
  await dialog.locator('input[name=reason]').fill('VPN sign-in');
  await dialog.getByRole('button', { name: 'Send' }).click();
  const passcode = (await dialog.locator('.kc-big').innerText()).trim();
  assert.match(passcode, /^\d+$/);
  await dialog.getByRole('button', { name: 'Close' }).last().click();

  const row = page.locator('tr', { hasText: passcode });
  await row.getByRole('button', { name: 'Approve the challenge of bob' }).click();
  const ask = page.getByRole('dialog', { name: 'Approve push challenge' });
  assert.match(await ask.innerText(), new RegExp(`bob[\\s\\S]*${passcode}`));
  await ask.getByRole('button', { name: 'Approve' }).click();
  await row.getByText('Approved').waitFor();

  // Another administrator rejects a second challenge through the API: the open list follows.
  const other = await env.api('POST', '/api/v1/push/challenges', { token: admin.access_token, body: { username: 'bob' } });
  await env.api('POST', `/api/v1/push/challenges/${other.id}/reject`, { token: admin.access_token });
  await page.locator('tr', { hasText: other.passcode }).getByText('Rejected').waitFor({ timeout: 10_000 });
});

// The root CA dialog sends the names the root may vouch for; a root made without any shows the
// warning in the console's language; only a super administrator is offered the CA import.
test('HTTPS: the root CA is made for the server\'s names, and importing one is for super admins', async (t) => {
  const page = await open(t, admin, '#/settings');
  await page.locator('#tab-https').click();
  await settle(page);
  assert.equal(await page.getByRole('button', { name: 'Import CA' }).count(), 1);
  const create = async (names) => {
    const stored = await env.api('GET', '/api/v1/settings/https', { token: admin.access_token });
    await page.getByRole('button', { name: 'Create root CA' }).click();
    if (stored.has_root_ca) {
      await page.getByRole('dialog', { name: 'Replace a certificate' }).getByRole('button', { name: 'Create root CA' }).click();
    }
    const dialog = page.getByRole('dialog', { name: 'Create root CA' });
    await dialog.locator('input[name=common_name]').fill('Console Root');
    await dialog.locator('input[name=organization]').fill('Korvane QA');
    for (const [k, v] of Object.entries(names)) await dialog.locator(`input[name=${k}]`).fill(v);
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/v1/settings/https/root-ca')),
      dialog.getByRole('button', { name: 'Create root CA' }).click(),
    ]);
    assert.equal(answer.status(), 200);
    await dialog.waitFor({ state: 'detached' });
    return answer.json();
  };
  const scoped = await create({ domain: 'mfa.example.test', dns_names: 'localhost', ip_addresses: '127.0.0.1' });
  assert.equal(scoped.name_constrained, true);
  assert.deepEqual(scoped.permitted_names, ['mfa.example.test', 'localhost', '127.0.0.1']);
  assert.equal(await page.locator('.kc-callout[role=status]').count(), 0);

  const open_root = await create({});
  assert.equal(open_root.name_constrained, false);
  const notice = page.locator('.kc-callout[role=status]');
  await notice.waitFor();
  assert.match(await notice.innerText(), /not sent to users with their invitations/);

  const other = await env.createUser(admin, { username: 'admin2', role: 'admin', email: 'admin2@example.test' });
  const page2 = await open(t, { access_token: accessToken(other) }, '#/settings');
  await page2.locator('#tab-https').click();
  await settle(page2);
  await page2.getByRole('button', { name: 'Create root CA' }).waitFor();
  assert.equal(await page2.getByRole('button', { name: 'Import CA' }).count(), 0);
});

test('moving the mail server without a password says to enter it again, in both languages', async (t) => {
  const notices = { 'en-US': 'Enter it again and save', 'zh-CN': '请重新输入并保存' };
  let host = 1;
  for (const [lang, text] of Object.entries(notices)) {
    const page = await open(t, admin, '#/settings', { lang });
    await page.locator('#tab-email').click();
    const form = page.locator('form[data-group=email]');
    await form.waitFor();
    await settle(page);
    const save = async () => {
      await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/v1/settings/email') && r.request().method() === 'POST'),
        form.locator('button[name=save]').click(),
      ]);
      await settle(page);
    };
    await form.locator('input[name=smtp_host]').fill(`127.0.0.${host++}`);
    await form.locator('input[name=smtp_port]').fill('2525');
    await form.locator('input[name=smtp_password]').fill('mail-pw');
    await save();
    assert.equal(await form.getByTestId('secret-cleared').count(), 0, `${lang}: kept with a new password`);
    // The form loads the saved group again, which leaves the password field blank; typing before
    // that would be overwritten. Then only the host moves.
    await page.waitForFunction(() => document.querySelector('form[data-group=email] input[name=smtp_password]').value === '');
    await form.locator('input[name=smtp_host]').fill(`127.0.0.${host++}`);
    await save();
    const notice = form.getByTestId('secret-cleared');
    await notice.waitFor();
    assert.match(await notice.innerText(), new RegExp(text));
  }
});
