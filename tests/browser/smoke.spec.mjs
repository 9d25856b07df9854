// The pages a visitor can open without signing in, and the console shell after a real sign-in,
// load without a console error or a failed request.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openConsole, screenshot, setupBrowserTests } from './harness.mjs';

let env;
before(async () => {
  env = await setupBrowserTests();
});
after(async () => {
  await env?.close();
});

test('public pages open cleanly', async (t) => {
  for (const p of ['/login.html', '/portal', '/totp/bind']) {
    const page = await env.newPage(t);
    const res = await page.goto(env.url(p));
    assert.equal(res.status(), 200, p);
    assert.match(res.headers()['content-type'], /^text\/html/, p);
    await page.waitForLoadState('networkidle');
    await screenshot(page, `smoke${p}`);
  }
});

test('console opens with a signed-in administrator', async (t) => {
  const tokens = await env.signInAdmin();
  const me = await env.api('GET', '/api/v1/auth/me', { token: tokens.access_token });
  assert.equal(me.username, 'admin');
  assert.equal(me.role, 'super_admin');
  const page = await env.newPage(t);
  await openConsole(page, tokens, '#/');
  await page.waitForLoadState('networkidle');
  assert.equal(await page.evaluate(() => localStorage.getItem('auth_token')), tokens.access_token);
  await screenshot(page, 'smoke-dashboard');
});
