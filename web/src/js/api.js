// The console's API client: bearer token from local storage, JSON in and out, the server's
// envelope unwrapped, one silent token refresh on 401.
import { getLang } from './i18n.js';

export const TOKEN_KEY = 'auth_token';
export const REFRESH_KEY = 'refresh_token';
const BASE = '/api/v1';

export class ApiError extends Error {
  constructor(status, message, data) {
    super(message || `HTTP ${status}`);
    this.status = status;
    this.data = data;
  }
}

export const tokens = {
  access: () => localStorage.getItem(TOKEN_KEY),
  refresh: () => localStorage.getItem(REFRESH_KEY),
  set(access, refresh) {
    if (access) localStorage.setItem(TOKEN_KEY, access);
    if (refresh) localStorage.setItem(REFRESH_KEY, refresh);
  },
  clear() {
    localStorage.removeItem(TOKEN_KEY);
    localStorage.removeItem(REFRESH_KEY);
  },
};

function query(params) {
  if (!params) return '';
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === '') continue;
    q.append(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

// An envelope is {success, data, message}; anything else is data as it stands.
async function readBody(res) {
  const type = res.headers.get('content-type') || '';
  if (!type.includes('json')) {
    const text = await res.text();
    return { ok: res.ok, data: text, message: res.ok ? '' : text.slice(0, 200) };
  }
  let body;
  try {
    body = await res.json();
  } catch {
    return { ok: false, data: null, message: '' };
  }
  if (body && typeof body === 'object' && !Array.isArray(body) && 'success' in body) {
    return { ok: res.ok && body.success !== false, data: body.data, message: body.message || '' };
  }
  const message = body && typeof body === 'object' ? body.error || body.message || '' : '';
  return { ok: res.ok, data: body, message };
}

let refreshing = null;
// One refresh at a time, however many calls failed together.
async function refreshAccess() {
  const refresh = tokens.refresh();
  if (!refresh) return false;
  if (!refreshing) {
    refreshing = (async () => {
      try {
        const res = await fetch(`${BASE}/refresh`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'Accept-Language': getLang() },
          body: JSON.stringify({ refresh_token: refresh }),
        });
        const out = await readBody(res);
        if (out.ok && out.data && out.data.access_token) {
          tokens.set(out.data.access_token);
          return true;
        }
        return false;
      } catch {
        return false;
      } finally {
        setTimeout(() => { refreshing = null; }, 0);
      }
    })();
  }
  return refreshing;
}

export function signOutLocally() {
  tokens.clear();
  if (!location.pathname.endsWith('/login.html')) location.assign('/login.html');
}

async function send(method, url, body, { auth = true, retry = true, raw = false } = {}) {
  const headers = { 'Accept-Language': getLang(), Accept: 'application/json' };
  if (body !== undefined && !(body instanceof FormData)) headers['Content-Type'] = 'application/json';
  const access = auth ? tokens.access() : null;
  if (access) headers.Authorization = `Bearer ${access}`;
  let res;
  try {
    res = await fetch(url, {
      method,
      headers,
      body: body === undefined ? undefined : body instanceof FormData ? body : JSON.stringify(body),
      credentials: 'same-origin',
    });
  } catch (e) {
    throw new ApiError(0, '', null);
  }
  if (res.status === 401 && auth) {
    if (retry && (await refreshAccess())) return send(method, url, body, { auth, retry: false, raw });
    signOutLocally();
    const out = await readBody(res);
    throw new ApiError(401, out.message, out.data);
  }
  if (raw) return res;
  const out = await readBody(res);
  if (!out.ok) throw new ApiError(res.status, out.message, out.data);
  return out.data;
}

function filenameOf(res, fallback) {
  const cd = res.headers.get('content-disposition') || '';
  const star = /filename\*=UTF-8''([^;]+)/i.exec(cd);
  if (star) return decodeURIComponent(star[1]);
  const plain = /filename="?([^";]+)"?/i.exec(cd);
  return plain ? plain[1] : fallback;
}

export const api = {
  get: (path, params) => send('GET', BASE + path + query(params)),
  post: (path, body = {}) => send('POST', BASE + path, body),
  put: (path, body = {}) => send('PUT', BASE + path, body),
  del: (path, body) => send('DELETE', BASE + path, body),
  // Same envelope handling on an absolute URL (portal and public routes); no bearer token.
  raw: (method, url, body) => send(method, url, body, { auth: false }),
  // Fetches a file with the token and hands it to the browser as a download.
  download(path, params, fallbackName = 'export.csv') {
    return saveAs(send('GET', BASE + path + query(params), undefined, { raw: true }), fallbackName);
  },
  // The same for exports made by a POST (backups).
  downloadPost(path, body = {}, fallbackName = 'download.bin') {
    return saveAs(send('POST', BASE + path, body, { raw: true }), fallbackName);
  },
  query,
};

async function saveAs(pending, fallbackName) {
    const res = await pending;
    if (!res.ok) {
      const out = await readBody(res);
      throw new ApiError(res.status, out.message, out.data);
    }
    const name = filenameOf(res, fallbackName);
    saveBlob(await res.blob(), name);
    return name;
}

// Hands data to the browser as a file download.
export function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
