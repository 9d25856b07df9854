// Configuration forms (RADIUS service, settings groups) while their values are still on the way:
// a loading state instead of empty fields, nothing to save, and a save afterwards that sends the
// stored values back unchanged.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openConsole, packText, setupBrowserTests } from './harness.mjs';

const tr = (key, params = {}, lang = 'en-US') => packText(key, params, lang);

let env;
let admin;
before(async () => {
  env = await setupBrowserTests();
  admin = await env.signInAdmin();
});
after(async () => {
  await env?.close();
});

const get = (p) => env.api('GET', p, { token: admin.access_token });

// Holds back the GET answers of `api` until release() and records every POST sent to it.
async function holdBack(page, api) {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const posts = [];
  const url = (u) => new URL(u).pathname === api;
  await page.route(url, async (route) => {
    if (route.request().method() === 'GET') await gate;
    else posts.push(route.request().postDataJSON());
    await route.continue();
  });
  return { release, posts };
}

const CASES = [
  {
    name: 'RADIUS service configuration',
    route: '#/radius',
    api: '/api/v1/radius/config',
    tab: 'radius.tab.config',
    form: 'radius.tab.config',
    save: 'save-config',
    fields: ['auth_port', 'acct_port', 'radsec_port'],
    // The service refuses to save without a default secret: give it one first.
    prepare: async (cfg) => {
      if (cfg.default_secret) return;
      await env.api('POST', '/api/v1/radius/config', { token: admin.access_token, body: { ...cfg, default_secret: 'radius-default-1' } });
    },
  },
  {
    name: 'general settings',
    route: '#/settings',
    api: '/api/v1/settings/general',
    form: 'settings.general.title',
    save: 'save',
    fields: ['site_name', 'session_timeout'],
  },
];

for (const c of CASES) {
  test(`${c.name}: a loading state until the values arrive, and a save sends them back`, async (t) => {
    if (c.prepare) await c.prepare(await get(c.api));
    const stored = await get(c.api);
    const page = await env.newPage(t);
    await page.addInitScript(() => localStorage.setItem('lang', 'en-US'));
    const held = await holdBack(page, c.api);
    await openConsole(page, admin, c.route);
    if (c.tab) await page.getByRole('tab', { name: tr(c.tab) }).click();

    // While the answer is held back: the loading state, no field, no save button.
    await page.locator('#view [aria-busy="true"]').first().waitFor();
    await page.waitForTimeout(300);
    const form = page.getByRole('form', { name: tr(c.form) });
    assert.equal(await form.count(), 0, 'form drawn before its values arrived');
    assert.equal(await page.locator(`button[name="${c.save}"]`).count(), 0, 'save offered before the values arrived');

    held.release();
    for (const f of c.fields) {
      const input = form.locator(`input[name="${f}"]`);
      await input.waitFor();
      assert.equal(await input.inputValue(), String(stored[f]), f);
    }
    await form.locator(`button[name="${c.save}"]`).click();
    await page.waitForResponse((r) => new URL(r.url()).pathname === c.api && r.request().method() === 'POST');
    assert.equal(held.posts.length, 1);
    // Exactly the loaded values went back (a masked secret comes back masked, which keeps it).
    for (const [k, v] of Object.entries(held.posts[0])) {
      if (k in stored) assert.equal(v, stored[k], k);
    }
    assert.deepEqual(await get(c.api), stored);
  });
}
