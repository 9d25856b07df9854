// The three stand-alone pages against the real server: administrator sign-in (first-sign-in
// enrolment from the QR code, the code step, recovery, the single sign-on hand-over), the
// enrolment link page and the self-service portal. QR codes are read with zbarimg from
// screenshots of the image the page shows, codes come from oathtool.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { readQR, screenshot, setupBrowserTests } from './harness.mjs';

const run = promisify(execFile);
const notifyPeers = fileURLToPath(new URL('../integration/notify/', import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let env;
let admin; // tokens of the seeded super administrator
// Accounts enrolled up front, so that their next codes are due by the time the tests need them.
let ssoAdmin;
let lostAdmin;
let portalUser;
before(async () => {
  // The pages of this source tree, whatever the binary carries.
  env = await setupBrowserTests({ webDir: fileURLToPath(new URL('../../web', import.meta.url)) });
  admin = await env.signInAdmin();
  [ssoAdmin, lostAdmin, portalUser] = await Promise.all([
    enrolledAdmin('ops-sso'),
    enrolledAdmin('ops-lost', { email: 'ops-lost@example.test' }),
    enrolledUser('portal-user'),
  ]);
});
after(async () => {
  await env?.close();
});

// The server refuses a sign-in code whose step (or an earlier one) the account already used, and
// accepts one step either side of now; confirming an enrolment has no such rule but raises the
// account's last step. Codes are therefore drawn per account: a sign-in code from the step after
// the last one, up to one step ahead of the clock (waiting only beyond that), an enrolment code
// from the latest step already reached.
const lastStep = new Map(); // account -> last step handed out
async function totpAt(account, seed, { signIn }) {
  for (;;) {
    const now = Math.floor(Date.now() / 30_000);
    const last = lastStep.get(account) ?? -1;
    const step = Math.max(now, signIn ? last + 1 : last);
    if (step <= now + 1) {
      lastStep.set(account, step);
      const at = `@${step * 30 + 15}`;
      const { stdout } = await run('oathtool', ['--totp', '-b', '-N', at, seed], { timeout: 10_000 });
      return stdout.trim();
    }
    await sleep((now + 1) * 30_000 - Date.now() + 50);
  }
}
const signInCode = (account, seed) => totpAt(account, seed, { signIn: true });
const enrolCode = (account, seed) => totpAt(account, seed, { signIn: false });


// Texts that are still language-pack keys (a missing translation shows its key).
async function untranslated(page) {
  const text = await page.locator('body').innerText();
  return text.match(/\b(?:login|portal|bind|common|app)\.[a-zA-Z]+(?:\.[a-zA-Z]+)*\b/g) || [];
}

const newAdmin = (username, extra = {}) =>
  env.createUser(admin, { username, role: 'admin', display_name: username, ...extra });

// An account whose first sign-in enrolment is done through the API; answers {user, seed}.
async function enrolledAdmin(username, extra = {}) {
  const user = await newAdmin(username, extra);
  const first = await env.api('POST', '/api/v1/login', { body: { username, password: user.password } });
  assert.equal(first.requires_bind, true);
  await env.api('POST', '/api/v1/totp/confirm', {
    token: first.access_token,
    body: { code: await enrolCode(username, first.totp_secret) },
  });
  return { user, seed: first.totp_secret };
}

// A portal user enrolled through an invitation link (API only); answers {user, seed}.
async function enrolledUser(username) {
  const user = await env.createUser(admin, { username, display_name: `${username} Display` });
  const invite = await env.api('POST', '/api/v1/provision/invite', {
    token: admin.access_token,
    body: { user_id: user.id },
  });
  const setup = await env.api('GET', `/api/v1/provision/token/${invite.token}`);
  await env.api('POST', `/api/v1/provision/token/${invite.token}/confirm`, {
    body: { code: await enrolCode(username, setup.secret) },
  });
  return { user, seed: setup.secret };
}

async function fillLogin(page, username, password) {
  await page.goto(env.url('/login.html'));
  await page.getByLabel('用户名', { exact: true }).fill(username);
  await page.getByLabel('密码', { exact: true }).fill(password);
  await page.getByRole('button', { name: '下一步' }).click();
}

const storage = (page) =>
  page.evaluate(() => ({
    access: localStorage.getItem('auth_token'),
    refresh: localStorage.getItem('refresh_token'),
    bootstrap: sessionStorage.getItem('saml_bootstrap'),
  }));

// The console itself is other views' business: its document is replaced by an empty one, and the
// hand-over is judged by the URL and the tokens left in local storage.
async function standInForConsole(page) {
  await page.route((u) => u.pathname === '/index.html', (r) =>
    r.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>console</title>' }));
}

async function assertConsoleOpened(page, username) {
  await page.waitForURL((u) => u.pathname === '/index.html' && u.hash === '#/');
  const { access, refresh } = await storage(page);
  assert.ok(refresh, 'refresh token stored');
  const me = await env.api('GET', '/api/v1/auth/me', { token: access });
  assert.equal(me.username, username);
}

test('pages render in both themes and languages without untranslated texts', async (t) => {
  const page = await env.newPage(t, { viewport: { width: 1024, height: 768 } });
  await page.emulateMedia({ colorScheme: 'light' });
  await page.goto(env.url('/login.html'));
  await page.getByLabel('用户名', { exact: true }).waitFor();
  assert.equal(await page.getByTestId('sso-start').count(), 0, 'no SSO button while SSO is off');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await screenshot(page, 'login-light');
  await page.getByRole('button', { name: '切换明暗主题' }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await screenshot(page, 'login-dark');

  for (const [lang, label] of [['en-US', 'User name'], ['zh-CN', '用户名']]) {
    await page.locator('#page-lang').selectOption(lang);
    await page.getByLabel(label, { exact: true }).waitFor();
    assert.deepEqual(await untranslated(page), [], `login page in ${lang}`);
  }
  // The choice is kept for the other pages.
  await page.locator('#page-lang').selectOption('en-US');
  for (const [p, heading] of [['/portal', 'Self-service portal'], ['/totp/bind', 'Set up your authenticator']]) {
    await page.goto(env.url(p));
    await page.getByRole('heading', { name: heading }).waitFor();
    assert.deepEqual(await untranslated(page), [], p);
  }
  // A link without its token explains itself and asks the server nothing.
  await page.getByTestId('bind-refused').getByText('no binding token').waitFor();
});

test('first sign-in enrols the authenticator from the QR code; later sign-ins take a code', async (t) => {
  const user = await newAdmin('ops-first');
  const page = await env.newPage(t);
  await standInForConsole(page);
  page.watch.allow(/401 POST .*\/api\/v1\/login$/, /400 POST .*\/api\/v1\/totp\/confirm/);
  // A wrong password is refused on the page, which keeps no token.
  await fillLogin(page, 'ops-first', 'not-the-password');
  await page.getByRole('alert').getByText('用户名或密码错误').waitFor();
  assert.equal((await storage(page)).access, null);
  await page.getByLabel('密码', { exact: true }).fill(user.password);
  await page.getByRole('button', { name: '下一步' }).click();

  const uri = await readQR(page.getByTestId('enrol-qr'));
  assert.equal(uri.protocol, 'otpauth:');
  assert.match(decodeURIComponent(uri.pathname), /ops-first$/);
  const seed = uri.searchParams.get('secret');
  assert.equal(await page.getByLabel('密钥（手动输入用）').inputValue(), seed, 'secret shown as text');

  await page.getByLabel('新验证码').fill('000000');
  await page.getByRole('button', { name: '完成绑定并登录' }).click();
  await page.getByRole('alert').getByText('验证码错误，请重试').waitFor();
  await page.getByLabel('新验证码').fill(await enrolCode('ops-first', seed));
  await page.getByRole('button', { name: '完成绑定并登录' }).click();
  await assertConsoleOpened(page, 'ops-first');

  // The next sign-in asks for a code; a wrong one is refused with the server's text, and a
  // recovery mail cannot go to an account without an address.
  const again = await env.newPage(t);
  await standInForConsole(again);
  again.watch.allow(/401 POST .*\/api\/v1\/login\/verify/, /400 POST .*\/api\/v1\/login\/recover-totp/);
  await fillLogin(again, 'ops-first', user.password);
  await again.getByLabel('验证码', { exact: true }).fill('000000');
  await again.getByRole('button', { name: '登录', exact: true }).click();
  await again.getByRole('alert').getByText('验证码错误').waitFor();

  await again.getByRole('button', { name: '身份验证器丢失？' }).click();
  await again.getByRole('dialog', { name: '通过邮件找回' }).getByRole('button', { name: '发送找回邮件' }).click();
  await again.getByTestId('recover-outcome').getByText('该账号未绑定邮箱，无法找回').waitFor();

  await again.getByLabel('验证码', { exact: true }).fill(await signInCode('ops-first', seed));
  await again.getByRole('button', { name: '登录', exact: true }).click();
  await assertConsoleOpened(again, 'ops-first');
});

test('the single sign-on record in session storage is honoured once', async (t) => {
  const sso = ssoAdmin;
  const fresh = await newAdmin('ops-sso-bind');
  const bindAnswer = await env.api('POST', '/api/v1/login', {
    body: { username: 'ops-sso-bind', password: fresh.password },
  });

  const cases = [
    {
      name: 'success',
      record: async () => ({ mode: 'success', username: 'admin', access_token: admin.access_token, refresh_token: admin.refresh_token }),
      check: async (page) => {
        await assertConsoleOpened(page, 'admin');
        assert.equal((await storage(page)).access, admin.access_token);
      },
    },
    {
      name: 'success, back to the page the sign-on started from',
      record: async () => ({ mode: 'success', username: 'admin', access_token: admin.access_token, refresh_token: admin.refresh_token, return_to: '/index.html#/audit' }),
      check: async (page) => {
        await page.waitForURL((u) => u.pathname === '/index.html' && u.hash === '#/audit');
        assert.equal((await storage(page)).access, admin.access_token);
      },
    },
    ...['//evil.test/x', '/\\evil.test/x', '/\t/evil.test', 'https://evil.test/'].map((to) => ({
      name: `success, foreign return address ${JSON.stringify(to)}`,
      record: async () => ({ mode: 'success', username: 'admin', access_token: admin.access_token, refresh_token: admin.refresh_token, return_to: to }),
      check: async (page) => assertConsoleOpened(page, 'admin'),
    })),
    {
      name: 'totp',
      record: async () => {
        const first = await env.api('POST', '/api/v1/login', {
          body: { username: 'ops-sso', password: sso.user.password },
        });
        return { mode: 'totp', username: 'ops-sso', temp_token: first.temp_token };
      },
      check: async (page) => {
        await page.getByLabel('验证码', { exact: true }).fill(await signInCode('ops-sso', sso.seed));
        await page.getByRole('button', { name: '登录', exact: true }).click();
        await assertConsoleOpened(page, 'ops-sso');
      },
    },
    {
      name: 'bind',
      record: async () => ({
        mode: 'bind',
        username: 'ops-sso-bind',
        access_token: bindAnswer.access_token,
        totp_secret: bindAnswer.totp_secret,
        qr_code: bindAnswer.qr_code,
      }),
      check: async (page) => {
        const uri = await readQR(page.getByTestId('enrol-qr'));
        assert.equal(uri.searchParams.get('secret'), bindAnswer.totp_secret);
        await page.getByLabel('新验证码').fill(await enrolCode('ops-sso-bind', bindAnswer.totp_secret));
        await page.getByRole('button', { name: '完成绑定并登录' }).click();
        await assertConsoleOpened(page, 'ops-sso-bind');
      },
    },
    ...['{"mode":"success","access_token":', '{"mode":"elsewhere","access_token":"x"}'].map((raw) => ({
      name: `ignored ${raw}`,
      record: async () => raw,
      check: async (page) => {
        await page.getByLabel('密码', { exact: true }).waitFor();
        assert.equal((await storage(page)).access, null);
      },
    })),
  ];
  const page = await env.newPage(t);
  await standInForConsole(page);
  for (const c of cases) {
    // The record is written from the server's origin, over a clean storage, before the sign-in
    // page reads it.
    await page.goto(env.url('/login.html'));
    await page.evaluate(() => {
      localStorage.clear();
      sessionStorage.clear();
    });
    const rec = await c.record();
    await page.evaluate((v) => sessionStorage.setItem('saml_bootstrap', v), typeof rec === 'string' ? rec : JSON.stringify(rec));
    await page.goto(env.url('/login.html?sso=1'));
    await c.check(page);
    assert.equal((await storage(page)).bootstrap, null, `${c.name}: record removed`);
  }
});

test('the sign-on button appears once single sign-on is configured', async (t) => {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'korvane-idp-'));
  try {
    const cert = path.join(dir, 'idp.pem');
    await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=idp.test',
      '-days', '2', '-keyout', path.join(dir, 'idp.key'), '-out', cert], { timeout: 30_000 });
    await env.api('POST', '/api/v1/saml/config', {
      token: admin.access_token,
      body: {
        idp_entity_id: 'https://idp.test/metadata',
        idp_sso_url: 'https://idp.test/sso',
        idp_certificate: await readFile(cert, 'utf8'),
        enabled: true,
      },
    });
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
  t.after(() => env.api('DELETE', '/api/v1/saml/config', { token: admin.access_token }));
  const page = await env.newPage(t);
  await page.goto(env.url('/login.html'));
  const button = page.getByTestId('sso-start');
  await button.waitFor();
  assert.equal(await button.getAttribute('href'), '/saml/login');
});

test('an invitation link enrols its user; used and unknown links are refused', async (t) => {
  const user = await env.createUser(admin, { username: 'link-user', display_name: 'Link User' });
  const invite = await env.api('POST', '/api/v1/provision/invite', {
    token: admin.access_token,
    body: { user_id: user.id },
  });
  const page = await env.newPage(t);
  page.watch.allow(/400 GET .*\/api\/v1\/provision\/token\//);
  await page.goto(env.url(`/totp/bind?token=${invite.token}`));
  await page.getByText('账号：link-user').waitFor();
  const uri = await readQR(page.getByTestId('enrol-qr'));
  const seed = uri.searchParams.get('secret');
  assert.equal(uri.searchParams.get('totp_account_id'), `totp_u_${user.id}`);
  assert.equal(await page.getByLabel('密钥（手动输入用）').inputValue(), seed);
  await page.getByLabel('新验证码').fill(await enrolCode('link-user', seed));
  await page.getByRole('button', { name: '确认绑定' }).click();
  await page.getByTestId('bind-done').waitFor();
  const [[enabled]] = await env.server.sql(`SELECT totp_enabled FROM users WHERE id = ${Number(user.id)}`);
  assert.equal(enabled, '1');

  for (const [token, message] of [[invite.token, '绑定链接已使用'], ['0'.repeat(64), '无效的绑定链接']]) {
    await page.goto(env.url(`/totp/bind?token=${token}`));
    await page.getByTestId('bind-refused').getByText(message).waitFor();
    assert.equal(await page.getByTestId('enrol-qr').count(), 0);
  }
});

test('portal: sign-in, profile, history, requests and moving the authenticator', async (t) => {
  const { user, seed } = portalUser;
  const page = await env.newPage(t);
  page.watch.allow(/401 POST .*\/portal\/login/);
  await page.goto(env.url('/portal'));
  // No sign-in yet: the form comes at once, without asking the server for a session.
  await page.getByLabel('用户名', { exact: true }).fill('portal-user');
  await page.getByLabel('验证码', { exact: true }).fill('000000');
  await page.getByRole('button', { name: '登录' }).click();
  await page.getByRole('alert').getByText('用户名或验证码错误').waitFor();
  await page.getByLabel('验证码', { exact: true }).fill(await signInCode('portal-user', seed));
  await page.getByRole('button', { name: '登录' }).click();

  await page.getByTestId('profile-username').getByText('portal-user').waitFor();
  await page.getByText('当前用户：portal-user Display').waitFor();
  await page.getByLabel('显示名称').fill('Portal Person');
  await page.getByLabel('手机号').fill('13800000001');
  await page.getByRole('button', { name: '保存' }).click();
  await page.getByText('当前用户：Portal Person').waitFor();
  const [[name, phone]] = await env.server.sql(
    `SELECT display_name, phone FROM users WHERE id = ${Number(user.id)}`);
  assert.deepEqual([name, phone], ['Portal Person', '13800000001']);

  // The session outlives a reload.
  await page.reload();
  await page.getByTestId('profile-username').waitFor();

  await page.getByRole('tab', { name: '登录历史' }).click();
  const history = page.locator('table tbody tr');
  await history.first().getByText(/成功|失败/).waitFor();
  assert.ok((await history.filter({ hasText: '成功' }).count()) >= 1, 'the sign-in is listed');
  assert.ok((await history.filter({ hasText: '失败' }).count()) >= 1, 'the wrong code is listed');

  await page.getByRole('tab', { name: '我的申请' }).click();
  await page.getByText('暂无申请').waitFor();
  await page.getByRole('button', { name: '联系管理员' }).click();
  const dialog = page.getByRole('dialog', { name: '联系管理员' });
  await dialog.getByLabel('问题类型').selectOption('unlock');
  await dialog.getByLabel('补充说明（可选）').fill('locked after travel');
  await dialog.getByRole('button', { name: '提交' }).click();
  await page.locator('table tbody tr').filter({ hasText: 'locked after travel' }).getByText('申请解锁账号').waitFor();
  const requests = await env.api('GET', '/api/v1/user-requests', { token: admin.access_token });
  const filed = requests.list.find((r) => r.user_id === user.id);
  assert.equal(filed?.type, 'unlock');
  assert.equal(filed?.status, 'pending');

  await page.getByRole('tab', { name: '更换设备' }).click();
  await page.getByLabel('当前设备验证码').fill(await signInCode('portal-user', seed));
  await page.getByRole('button', { name: '验证并生成新二维码' }).click();
  const newSeed = (await readQR(page.getByTestId('enrol-qr'))).searchParams.get('secret');
  assert.notEqual(newSeed, seed);
  await page.getByLabel('新验证码').fill(await enrolCode('portal-user', newSeed));
  await page.getByRole('button', { name: '确认新设备' }).click();
  await page.getByTestId('rebind-done').waitFor();

  await page.locator('#page-lang').selectOption('en-US');
  await page.getByRole('tab', { name: 'Sign-in history' }).click();
  await page.locator('table tbody tr').first().waitFor();
  assert.deepEqual(await untranslated(page), []);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByText('You have signed out.').waitFor();

  // The new authenticator signs in.
  await page.getByLabel('User name', { exact: true }).fill('portal-user');
  await page.getByLabel('Code', { exact: true }).fill(await signInCode('portal-user', newSeed));
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByTestId('profile-username').waitFor();
});

// The loopback SMTP server of the notification tests (aiosmtpd): every mail lands as <n>.eml in
// `dir`. It ends when its standard input closes, or after 200 s whatever happens.
async function startMailbox(dir) {
  const child = spawn('/usr/bin/python3', [path.join(notifyPeers, 'smtp_peer.py'), '--outdir', dir,
    '--max-seconds', '200'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      out += chunk;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`smtp peer exited (${code}): ${out}`)));
  });
  return {
    port,
    stop: () => child.stdin.end(),
    // The n-th mail, parsed by Python's email package: {to, subject, html, ...}.
    async mail(n) {
      const file = path.join(dir, `${n}.eml`);
      for (let i = 0; i < 100 && !existsSync(file); i++) await sleep(100);
      const { stdout } = await run('/usr/bin/python3', [path.join(notifyPeers, 'inspect_mail.py'), file],
        { timeout: 10_000 });
      return JSON.parse(stdout);
    },
  };
}

test('a lost authenticator is replaced through the recovery mail and its link', async (t) => {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'korvane-mail-'));
  const mailbox = await startMailbox(dir);
  t.after(async () => {
    mailbox.stop();
    await rm(dir, { recursive: true, force: true });
  });
  await env.api('POST', '/api/v1/settings/email', {
    token: admin.access_token,
    body: { smtp_host: '127.0.0.1', smtp_port: mailbox.port, smtp_from_address: 'mfa@example.test',
      smtp_use_tls: false },
  });
  const { user } = lostAdmin;

  const page = await env.newPage(t);
  await standInForConsole(page);
  await fillLogin(page, 'ops-lost', user.password);
  await page.getByRole('button', { name: '身份验证器丢失？' }).click();
  await page.getByRole('dialog', { name: '通过邮件找回' }).getByRole('button', { name: '发送找回邮件' }).click();
  await page.getByTestId('recover-outcome').getByText('找回邮件已发送').waitFor();

  const mail = await mailbox.mail(1);
  assert.equal(mail.to, 'ops-lost@example.test');
  const link = /\/totp\/bind\?token=([0-9a-f]{64})/.exec(mail.html);
  assert.ok(link, mail.html);
  await page.goto(env.url(link[0]));
  const seed = (await readQR(page.getByTestId('enrol-qr'))).searchParams.get('secret');
  await page.getByLabel('新验证码').fill(await enrolCode('ops-lost', seed));
  await page.getByRole('button', { name: '确认绑定' }).click();
  await page.getByTestId('bind-done').waitFor();

  await fillLogin(page, 'ops-lost', user.password);
  await page.getByLabel('验证码', { exact: true }).fill(await signInCode('ops-lost', seed));
  await page.getByRole('button', { name: '登录', exact: true }).click();
  await assertConsoleOpened(page, 'ops-lost');
});
