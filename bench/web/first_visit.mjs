// First visit of the console on loopback: bytes on the wire and the time until the dashboard
// shows its data. Run by hand (not by scripts/test), against a release build and a test cluster
// (the same KORVANE_TEST_PG_* variables the browser tests use; see bench/README.md):
//
//   node bench/web/first_visit.mjs [rounds=5]
//
// Each round opens a fresh browser context (empty cache, signed in through local storage as the
// console's own sign-in would leave it) and loads "/#/". Measured from the navigation's start:
//   - wire bytes: what the network carried for every request of the visit (headers and
//     compressed bodies, chromium's encodedDataLength), and the decoded body bytes beside it;
//   - time to data: until an element marked `data-ready` exists on the dashboard (recorded by a
//     MutationObserver inside the page, so the test driver's polling adds nothing).
import { missingPrerequisites, putTokens, setupBrowserTests } from '../../tests/browser/harness.mjs';

const rounds = Number(process.argv[2] || 5);
const readyTimeoutMs = 15_000;
const targetMs = 1000;
const targetBytes = 400 * 1024;

const missing = missingPrerequisites();
if (missing.length) {
  console.error(`first_visit: needs ${missing.join(', ')}`);
  process.exit(2);
}

// Runs in the page before any of its scripts: notes when the first [data-ready] element appears.
function watchReady() {
  const mark = () => {
    if (window.__readyAt === undefined && document.querySelector('[data-ready]')) {
      window.__readyAt = performance.now();
    }
  };
  new MutationObserver(mark).observe(document, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['data-ready'],
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const env = await setupBrowserTests();
const results = [];
try {
  const tokens = await env.signInAdmin();
  for (let i = 0; i < rounds; i++) {
    const context = await env.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await putTokens(page, tokens, { server: env.server });
    await page.addInitScript(watchReady);

    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: false });
    const requests = new Map();
    cdp.on('Network.requestWillBeSent', (e) => requests.set(e.requestId, { url: e.request.url }));
    cdp.on('Network.dataReceived', (e) => {
      const r = requests.get(e.requestId);
      if (r) r.decoded = (r.decoded || 0) + e.dataLength;
    });
    cdp.on('Network.loadingFinished', (e) => {
      const r = requests.get(e.requestId);
      if (r) r.wire = e.encodedDataLength;
    });
    cdp.on('Network.loadingFailed', (e) => {
      const r = requests.get(e.requestId);
      if (r) r.failed = e.errorText;
    });

    await page.goto(env.url('/#/'));
    let readyMs = null;
    try {
      await page.waitForSelector('[data-ready]', { timeout: readyTimeoutMs, state: 'attached' });
      readyMs = await page.evaluate(() => window.__readyAt ?? performance.now());
    } catch {
      // reported below as "not ready"
    }
    // Requests the dashboard starts after it shows its data (event stream, charts) still count
    // towards the first visit, except the never-ending event stream whose body is not finished.
    await page.waitForLoadState('networkidle').catch(() => {});
    const list = [...requests.values()];
    const wire = list.reduce((n, r) => n + (r.wire || 0), 0);
    const decoded = list.reduce((n, r) => n + (r.decoded || 0), 0);
    results.push({ readyMs, wire, decoded, requests: list.length });
    console.log(
      `round ${i + 1}: ${readyMs === null ? `no [data-ready] within ${readyTimeoutMs} ms` : `data after ${readyMs.toFixed(0)} ms`}, ` +
        `${(wire / 1024).toFixed(1)} KiB on the wire (${(decoded / 1024).toFixed(1)} KiB decoded), ${list.length} requests`,
    );
    if (i === 0) {
      for (const r of list.sort((a, b) => (b.wire || 0) - (a.wire || 0))) {
        const u = new URL(r.url);
        if (u.searchParams.has('access_token')) u.searchParams.set('access_token', '…');
        console.log(
          `    ${String(r.wire ?? '-').padStart(8)} ${String(r.decoded ?? '-').padStart(8)}  ${u.pathname}${u.search}${r.failed ? ` (${r.failed})` : ''}`,
        );
      }
    }
    await context.close();
  }
} finally {
  await env.close();
}

const ready = results.filter((r) => r.readyMs !== null).map((r) => r.readyMs);
const wire = median(results.map((r) => r.wire));
console.log('');
console.log(`rounds: ${results.length}`);
console.log(
  `median wire bytes: ${(wire / 1024).toFixed(1)} KiB (target below ${targetBytes / 1024} KiB: ${wire < targetBytes ? 'met' : 'missed'})`,
);
if (ready.length === results.length) {
  const t = median(ready);
  console.log(`median time to data: ${t.toFixed(0)} ms (target below ${targetMs} ms: ${t < targetMs ? 'met' : 'missed'})`);
} else {
  console.log(`time to data: the dashboard never marked itself [data-ready] in ${results.length - ready.length} of ${results.length} rounds`);
  process.exitCode = 1;
}
