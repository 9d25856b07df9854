// Realtime events from /api/v1/events/stream (server-sent events; the token travels in the query
// because EventSource cannot set headers). While the stream is down, subscribers are called every
// 30 s instead so that views still refresh.
import { api, tokens } from './api.js';
import { useEffect, useRef, useState } from './lib.js';

const POLL_MS = 30000;
const subscribers = new Set();
const stateListeners = new Set();
let source = null;
let connected = false;
let pollTimer = null;
let retryTimer = null;
let retryDelay = 2000;

function setConnected(on) {
  if (connected === on) return;
  connected = on;
  for (const fn of stateListeners) fn(on);
  if (on) stopPolling(); else startPolling();
}

function startPolling() {
  if (pollTimer || subscribers.size === 0) return;
  pollTimer = setInterval(() => {
    for (const s of subscribers) s.fn({ type: 'poll' });
  }, POLL_MS);
}

function stopPolling() {
  clearInterval(pollTimer);
  pollTimer = null;
}

function open() {
  const token = tokens.access();
  if (!token || source) return;
  source = new EventSource(`/api/v1/events/stream?access_token=${encodeURIComponent(token)}`);
  source.addEventListener('connected', () => { retryDelay = 2000; setConnected(true); });
  source.addEventListener('message', (e) => {
    let ev;
    try { ev = JSON.parse(e.data); } catch { return; }
    for (const s of subscribers) if (s.types.includes(ev.type)) s.fn(ev);
  });
  source.onerror = () => {
    // The browser retries by itself with the same (possibly expired) token; we reconnect
    // ourselves with the current one after a growing pause.
    source.close();
    source = null;
    setConnected(false);
    clearTimeout(retryTimer);
    // A cheap authenticated call first: when the access token expired, the client refreshes it.
    retryTimer = setTimeout(() => { api.get('/auth/me').then(open, open); }, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 60000);
  };
}

export function startLive() { open(); }

export function stopLive() {
  if (source) source.close();
  source = null;
  clearTimeout(retryTimer);
  stopPolling();
  connected = false;
}

export function isLive() { return connected; }

export function subscribe(types, fn) {
  const s = { types, fn };
  subscribers.add(s);
  if (!connected) startPolling();
  return () => {
    subscribers.delete(s);
    if (subscribers.size === 0) stopPolling();
  };
}

export function onLiveState(fn) {
  stateListeners.add(fn);
  return () => stateListeners.delete(fn);
}

// Calls onEvent for realtime events of the given types (and on the polling fallback), debounced
// so that a burst of changes reloads once.
export function useLive(types, onEvent) {
  const ref = useRef(onEvent);
  ref.current = onEvent;
  const key = types.join(',');
  useEffect(() => {
    let timer = null;
    const off = subscribe(types, (ev) => {
      clearTimeout(timer);
      timer = setTimeout(() => ref.current(ev), 300);
    });
    return () => { off(); clearTimeout(timer); };
  }, [key]);
}

export function useLiveState() {
  const [on, setOn] = useState(connected);
  useEffect(() => onLiveState(setOn), []);
  return on;
}
