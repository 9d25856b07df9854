// Shared fixture of the browser tests: the real server binary over a fresh database of the test
// cluster, a headless Debian chromium driven by playwright-core, sign-in through the real API with
// oathtool codes, and a watch on every page that fails the test on a console error or a failed
// request it did not announce.
//
// Environment (set by CTest, see tests/browser/CMakeLists.txt and README.md):
//   KORVANE_SERVER_BINARY   the server executable
//   KORVANE_NPM_DIR         folder whose node_modules holds the pinned playwright-core
//   KORVANE_ARTEFACTS_DIR   where screenshots go (under the build tree)
//   KORVANE_TEST_PG_HOST/PORT/USER/PASSWORD   the test cluster (scripts/test exports them)
//   KORVANE_CHROMIUM        browser executable, default /usr/bin/chromium
import { spawn, execFile } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, '../..');

// The language packs of the pages, read once.
const packs = Object.fromEntries(
  ['zh-CN', 'en-US'].map((l) => [l, JSON.parse(readFileSync(path.join(sourceDir, `web/public/i18n/${l}.json`), 'utf8'))]),
);

// The text of a pack key with its placeholders filled, as the pages show it.
export function packText(key, params = {}, lang = 'en-US') {
  const text = key.split('.').reduce((o, k) => (o ? o[k] : undefined), packs[lang]);
  if (typeof text !== 'string') throw new Error(`missing ${lang} text ${key}`);
  return text.replace(/\{(\w+)\}/g, (_, k) => String(params[k] ?? ''));
}

export const chromiumPath = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium';
export const npmDir = process.env.KORVANE_NPM_DIR || path.join(sourceDir, 'build/npm');
export const serverBinary =
  process.env.KORVANE_SERVER_BINARY || path.join(sourceDir, 'build/release/src/app/korvane-server');
export const artefactsDir =
  process.env.KORVANE_ARTEFACTS_DIR || path.join(sourceDir, 'build/release/test-artefacts/browser');

// What keeps the browser tests from running here, or an empty list.
export function missingPrerequisites() {
  const missing = [];
  if (!existsSync(chromiumPath)) missing.push(`chromium (${chromiumPath})`);
  if (!existsSync(path.join(npmDir, 'node_modules/playwright-core/package.json'))) {
    missing.push(`playwright-core (under ${npmDir}; scripts/test installs it)`);
  }
  if (!process.env.KORVANE_TEST_PG_PORT) missing.push('a test cluster (KORVANE_TEST_PG_PORT)');
  if (!existsSync(serverBinary)) missing.push(`the server binary (${serverBinary})`);
  return missing;
}

function playwright() {
  return createRequire(path.join(npmDir, 'package.json'))('playwright-core');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Settles like `promise`, or rejects with `message` after `ms`; the timer never outlives it.
async function within(promise, ms, message) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message())), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function randomSecret(bytes = 18) {
  return randomBytes(bytes).toString('base64url');
}

// ---------------------------------------------------------------------------------------------
// Database

function pgEnv() {
  return {
    ...process.env,
    PGHOST: process.env.KORVANE_TEST_PG_HOST || '127.0.0.1',
    PGPORT: process.env.KORVANE_TEST_PG_PORT || '5432',
    PGUSER: process.env.KORVANE_TEST_PG_USER || 'postgres',
    PGPASSWORD: process.env.KORVANE_TEST_PG_PASSWORD || '',
    PGCONNECT_TIMEOUT: '10',
  };
}

// Runs SQL through psql and answers the rows, each a list of column texts.
export async function psql(dbname, sql) {
  const { stdout } = await run(
    'psql',
    ['-X', '-q', '-A', '-t', '-F', '\t', '-v', 'ON_ERROR_STOP=1', '-d', dbname, '-c', sql],
    { env: pgEnv(), timeout: 30_000, maxBuffer: 16 << 20 },
  );
  return stdout
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => l.split('\t'));
}

// ---------------------------------------------------------------------------------------------
// Server

// One run of the server binary. `timeout` bounds its life even if this process is killed before
// it can clean up.
function launch(vars, cwd) {
  const child = spawn('timeout', ['--kill-after=10', '900', serverBinary, '-config', '/nonexistent/browser.yaml'], {
    env: vars,
    cwd,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const listening = new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      output += chunk;
      if (output.includes('HTTP server listening')) resolve();
    });
    child.stderr.setEncoding('utf8').on('data', (chunk) => (output += chunk));
    exited.then((status) => reject(new Error(`server exited (${status}) before listening:\n${output}`)));
  });
  const kill = () => child.kill('SIGKILL');
  process.once('exit', kill);
  return {
    output: () => output,
    async ready() {
      await within(listening, 90_000, () => `server did not listen within 90 s:\n${output}`);
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        try {
          await within(exited, 15_000, () => 'server did not stop');
        } catch {
          child.kill('SIGKILL');
          await exited;
        }
      }
      process.off('exit', kill);
    },
  };
}

// Starts the server binary on a free loopback port over a fresh database and waits for it to
// listen. Options: `webDir` serves the web files from that folder instead of the embedded copy
// (KORVANE_WEB_DIR); `env` adds variables; `cwd` is the working directory.
// The RADIUS listeners are moved to free ports (one extra start: the ports are settings in the
// database, which exists only once the server has migrated it), so that runs never compete for
// the standard ports and the dashboard reports RADIUS as running.
export async function startServer({ webDir, env = {}, cwd = process.cwd() } = {}) {
  const dbname = `korvane_b_${randomBytes(6).toString('hex')}`;
  await psql('postgres', `CREATE DATABASE ${dbname}`);
  const port = await freePort();
  const adminPassword = `Adm-${randomSecret()}`;
  const vars = {
    PATH: process.env.PATH,
    HOME: process.env.HOME || '/tmp',
    TZ: process.env.TZ || 'Asia/Shanghai',
    DB_HOST: pgEnv().PGHOST,
    DB_PORT: pgEnv().PGPORT,
    DB_NAME: dbname,
    DB_USER: pgEnv().PGUSER,
    DB_PASSWORD: pgEnv().PGPASSWORD,
    DB_SSLMODE: 'disable',
    JWT_SECRET: `browser-${randomSecret(24)}`,
    ENCRYPT_KEY: randomSecret(24),
    BACKUP_ENCRYPT_KEY: randomSecret(24),
    SERVER_HOST: '127.0.0.1',
    SERVER_PORT: String(port),
    LOG_LEVEL: 'info',
    INITIAL_ADMIN_PASSWORD: adminPassword,
    ...env,
  };
  // KORVANE_WEB_DIR in the environment of the run serves every spec's pages from that folder,
  // so edited web files can be tried without building the binary again.
  if (webDir || process.env.KORVANE_WEB_DIR) vars.KORVANE_WEB_DIR = webDir || process.env.KORVANE_WEB_DIR;

  let proc = null;
  let earlier = '';
  const server = {
    base: `http://127.0.0.1:${port}`,
    port,
    dbname,
    admin: { username: 'admin', password: adminPassword, seed: '' },
    // The server's log so far, earlier runs included.
    output: () => earlier + (proc ? proc.output() : ''),
    url: (p = '/') => `http://127.0.0.1:${port}${p}`,
    sql: (query) => psql(dbname, query),
    // Stops the server and starts it again over the same database (what must survive a restart).
    async restart() {
      if (proc) {
        await proc.stop();
        earlier += proc.output();
      }
      proc = launch(vars, cwd);
      await proc.ready();
    },
    async stop() {
      if (proc) await proc.stop();
      await psql('postgres', `DROP DATABASE IF EXISTS ${dbname} WITH (FORCE)`);
    },
  };
  try {
    await server.restart();
    const [auth, acct, radsec] = [await freePort(), await freePort(), await freePort()];
    await server.sql(
      'INSERT INTO system_settings (key, value, category, updated_at) VALUES ' +
        `('radius_auth_port', '${auth}', 'radius', now()), ` +
        `('radius_acct_port', '${acct}', 'radius', now()), ` +
        `('radius_radsec_port', '${radsec}', 'radius', now()) ` +
        'ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value',
    );
    await server.restart();
  } catch (e) {
    await server.stop().catch(() => {});
    throw e;
  }
  return server;
}

// ---------------------------------------------------------------------------------------------
// API

export class ApiError extends Error {
  constructor(method, p, status, body) {
    super(`${method} ${p}: ${status} ${typeof body === 'string' ? body : JSON.stringify(body)}`);
    this.status = status;
    this.body = body;
  }
}

// One JSON call. Answers the envelope's `data` (or the whole JSON when it is not an envelope);
// throws ApiError on any status other than 2xx unless `expect` names the status wanted.
export async function api(server, method, p, { token, body, expect } = {}) {
  const headers = { Accept: 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(server.url(p), {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(30_000),
  });
  const text = await res.text();
  let json = text;
  try {
    json = JSON.parse(text);
  } catch {
    // not JSON: handed back as text
  }
  const ok = expect !== undefined ? res.status === expect : res.status >= 200 && res.status < 300;
  if (!ok) throw new ApiError(method, p, res.status, json);
  if (json && typeof json === 'object' && 'success' in json && 'data' in json) return json.data;
  return json;
}

// ---------------------------------------------------------------------------------------------
// TOTP codes

const spentSteps = new Map(); // seed -> last 30 s step whose code was handed out

// The current code of a seed from oathtool. A code is handed out once: when this step's code was
// already used, it waits for the next step (the server refuses a code used twice).
export async function totpCode(seed) {
  for (;;) {
    const before = Math.floor(Date.now() / 30_000);
    if (before <= (spentSteps.get(seed) ?? -1)) {
      await sleep((before + 1) * 30_000 - Date.now() + 50);
      continue;
    }
    const { stdout } = await run('oathtool', ['--totp', '-b', seed], { timeout: 10_000 });
    const after = Math.floor(Date.now() / 30_000);
    if (after !== before) continue; // the step turned while oathtool ran: its code is ambiguous
    spentSteps.set(seed, before);
    return stdout.trim();
  }
}

// The otpauth URI of the QR code that `locator` shows, read by zbarimg from a screenshot.
export async function readQR(locator) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'korvane-qr-'));
  try {
    const file = path.join(dir, 'qr.png');
    await writeFile(file, await locator.screenshot());
    const { stdout } = await run('zbarimg', ['--raw', '-q', file], { timeout: 10_000 });
    return new URL(stdout.trim());
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

// The real two-step sign-in of an administrator through the API. On the first sign-in the account
// has no authenticator: the answer carries the new seed, which is confirmed with an oathtool code
// (enrolment). Later sign-ins go through the code step. Answers {access_token, refresh_token,
// user_id, username, role, seed}; the seed is kept on `account` for the next sign-in.
export async function signInAdmin(server, account = server.admin) {
  const step1 = await api(server, 'POST', '/api/v1/login', {
    body: { username: account.username, password: account.password },
  });
  let tokens;
  if (step1.requires_bind) {
    account.seed = step1.totp_secret;
    const confirmed = await api(server, 'POST', '/api/v1/totp/confirm', {
      token: step1.access_token,
      body: { code: await totpCode(account.seed) },
    });
    if (confirmed.access_token && confirmed.refresh_token) {
      tokens = confirmed;
    } else {
      return signInAdmin(server, account); // enrolled; now the ordinary two steps
    }
  } else if (step1.requires_totp) {
    if (!account.seed) throw new Error(`${account.username} needs a code but the harness has no seed`);
    tokens = await api(server, 'POST', '/api/v1/login/verify', {
      body: { temp_token: step1.temp_token, code: await totpCode(account.seed) },
    });
  } else {
    tokens = step1; // emergency bypass: tokens at once
  }
  return {
    access_token: tokens.access_token,
    refresh_token: tokens.refresh_token,
    user_id: step1.user_id,
    username: step1.username,
    role: step1.role,
    seed: account.seed,
  };
}

// Creates a user in the caller's enterprise through the API and answers the created record.
// A console role needs a password; one is made up when none is given and returned on the record
// as `password` so that the test can sign in with it.
export async function createUser(server, tokens, fields) {
  const body = { role: 'user', ...fields };
  if (body.role !== 'user' && !body.password) body.password = `Pw-${randomSecret()}`;
  const created = await api(server, 'POST', '/api/v1/users', { token: tokens.access_token, body });
  return { ...created, password: body.password };
}

// ---------------------------------------------------------------------------------------------
// Browser

export async function launchBrowser() {
  const { chromium } = playwright();
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    timeout: 60_000,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu', '--no-first-run'],
  });
}

const blankPath = '/__harness_blank__';

// Puts the tokens into the page's local storage for the server's origin, from a blank page that
// the browser makes up itself (nothing is fetched and no console script runs).
export async function putTokens(page, tokens, { server } = {}) {
  const base = server ? server.base : page.__korvaneBase;
  if (!base) throw new Error('putTokens: no server (use env.newPage or pass {server})');
  await page.route(base + blankPath, (r) =>
    r.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>-</title>' }),
  );
  await page.goto(base + blankPath);
  await page.evaluate(
    ([a, r]) => {
      localStorage.setItem('auth_token', a);
      if (r) localStorage.setItem('refresh_token', r);
    },
    [tokens.access_token, tokens.refresh_token || ''],
  );
  await page.unroute(base + blankPath);
  return base;
}

// Signs the page in with `tokens` (see putTokens) and opens `route` of the console: a hash route
// such as '#/users', or a path.
export async function openConsole(page, tokens, route = '#/', { server } = {}) {
  const base = await putTokens(page, tokens, { server });
  await page.goto(route.startsWith('#') ? `${base}/${route}` : base + route);
  return page;
}

// A pattern for an expected failure: a RegExp tested against "<status> <METHOD> <url>" (failed
// requests read "failed <METHOD> <url> <reason>") or against a console message's text.
function matchesAny(patterns, text) {
  return patterns.some((p) => (p instanceof RegExp ? p.test(text) : text.includes(p)));
}

// Records console errors, uncaught page errors, failed requests and 4xx/5xx answers of a page.
export function watchPage(page, { allow = [] } = {}) {
  const problems = [];
  const allowed = [...allow];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const loc = msg.location();
    const text = `console error: ${msg.text()}${loc && loc.url ? ` (${loc.url}:${loc.lineNumber})` : ''}`;
    // Chromium reports every 4xx/5xx resource load as a console error too; the response itself
    // is judged below, so only its echo is left out here.
    if (/^console error: Failed to load resource: the server responded with a status of/.test(text)) return;
    if (!matchesAny(allowed, text)) problems.push(text);
  });
  page.on('pageerror', (err) => {
    const text = `page error: ${err.message}`;
    if (!matchesAny(allowed, text)) problems.push(text);
  });
  page.on('requestfailed', (req) => {
    const reason = req.failure()?.errorText || 'failed';
    // Navigating away aborts what the previous page still had open (event streams, images).
    if (reason === 'net::ERR_ABORTED') return;
    const text = `failed ${req.method()} ${req.url()} ${reason}`;
    if (!matchesAny(allowed, text)) problems.push(text);
  });
  page.on('response', (res) => {
    if (res.status() < 400) return;
    const text = `${res.status()} ${res.request().method()} ${res.url()}`;
    if (!matchesAny(allowed, text)) problems.push(text);
  });
  return {
    problems,
    // Announces a failure the test expects from now on (same patterns as `allow`).
    allow: (...patterns) => allowed.push(...patterns),
    assertClean() {
      if (problems.length) {
        throw new Error(`page problems:\n  ${problems.join('\n  ')}`);
      }
    },
  };
}

// Saves a full-page screenshot under the artefacts folder and answers its path.
export async function screenshot(page, name) {
  mkdirSync(artefactsDir, { recursive: true });
  const file = path.join(artefactsDir, `${name.replace(/[^\w.-]+/g, '_')}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// The usual fixture of a spec file: one server and one browser for the file.
//
//   const env = await setupBrowserTests({ webDir });      // in before()
//   test('x', async (t) => { const page = await env.newPage(t, { allow: [/ 401 /] }); ... });
//   await env.close();                                     // in after()
//
// `newPage(t)` opens a page in a fresh browser context (own storage) and registers a check that
// fails the test `t` when the page saw a console error or a failed request it did not allow.
export async function setupBrowserTests(options = {}) {
  const server = await startServer(options);
  let browser;
  try {
    browser = await launchBrowser();
  } catch (e) {
    await server.stop();
    throw e;
  }
  const contexts = [];
  return {
    server,
    browser,
    url: server.url,
    signInAdmin: (account) => signInAdmin(server, account),
    createUser: (tokens, fields) => createUser(server, tokens, fields),
    api: (method, p, opts) => api(server, method, p, opts),
    async newPage(t, { allow = [], locale = 'zh-CN', viewport = { width: 1280, height: 800 }, timezoneId } = {}) {
      const context = await browser.newContext({ locale, viewport, timezoneId, acceptDownloads: true });
      contexts.push(context);
      const page = await context.newPage();
      page.setDefaultTimeout(15_000);
      page.setDefaultNavigationTimeout(30_000);
      page.__korvaneBase = server.base;
      const watch = watchPage(page, { allow });
      page.watch = watch;
      if (t && typeof t.after === 'function') {
        t.after(async () => {
          await context.close().catch(() => {});
          watch.assertClean();
        });
      }
      return page;
    },
    async close() {
      for (const c of contexts) await c.close().catch(() => {});
      await browser.close().catch(() => {});
      await server.stop();
    },
  };
}

// Helpdesk and auditor accounts cannot use the password sign-in (it admits administrators only);
// they reach the console through single sign-on, which hands the browser an access token. Tests
// start the server with a secret of their own and make that token themselves, with the claims the
// server puts into its access tokens.
export function signAccessToken(secret, user, seconds = 3600) {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const now = Math.floor(Date.now() / 1000);
  const input = `${part({ alg: 'HS256', typ: 'JWT' })}.${part({
    user_id: user.id,
    enterprise_id: user.enterprise_id ?? 1,
    username: user.username,
    role: user.role,
    token_type: 'access',
    iat: now,
    exp: now + seconds,
  })}`;
  return `${input}.${createHmac('sha256', secret).update(input).digest('base64url')}`;
}
