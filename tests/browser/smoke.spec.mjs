// The stand-alone pages and the console shell, served from the copy compiled into the server,
// load without a console error or a failed request.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { openConsole, screenshot, setupBrowserTests } from './harness.mjs';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const written = (file) => existsSync(path.join(webDir, file));

let env;
before(async () => {
  env = await setupBrowserTests();
});
after(async () => {
  await env?.close();
});

// A page whose file is not in the tree yet is reported as skipped, and runs once it is there.
const pages = [
  { route: '/login.html', file: 'public/login.html' },
  { route: '/portal', file: 'public/portal.html' },
  { route: '/totp/bind', file: 'public/bind.html' },
];
for (const { route, file } of pages) {
  test(`${route} opens cleanly`, { skip: !written(file) && `web/${file} is not written yet` }, async (t) => {
    const page = await env.newPage(t);
    const res = await page.goto(env.url(route));
    assert.equal(res.status(), 200);
    assert.match(res.headers()['content-type'], /^text\/html/);
    assert.equal(res.headers()['cache-control'], 'no-store');
    await page.waitForLoadState('networkidle');
    assert.ok((await page.locator('body').innerText()).trim().length > 0, 'the page shows text');
    await screenshot(page, `smoke${route}`);
  });
}

test('the console shell opens for a signed-in administrator', async (t) => {
  const tokens = await env.signInAdmin();
  // Until the dashboard view is written the shell shows its "view unavailable" state, which
  // comes from the page module's 404; that answer is the only one allowed.
  const dashboardWritten = written('src/js/pages/dashboard.js');
  const page = await env.newPage(t, {
    allow: dashboardWritten ? [] : [/^404 GET \S+\/src\/js\/pages\/dashboard\.js$/],
  });
  await openConsole(page, tokens, '#/');
  await page.getByTestId('whoami').getByText('admin', { exact: true }).waitFor();
  assert.ok(await page.locator('nav a[href="#/"]').count(), 'the navigation links the dashboard');
  assert.equal(await page.evaluate(() => localStorage.getItem('auth_token')), tokens.access_token);
  await page.waitForLoadState('networkidle');
  await screenshot(page, 'smoke-console');
});

test('the console without a token goes to the login page', { skip: !written('public/login.html') && 'web/public/login.html is not written yet' }, async (t) => {
  const page = await env.newPage(t);
  await page.goto(env.url('/'));
  await page.waitForURL(/\/login\.html/);
  await page.waitForLoadState('networkidle');
});
