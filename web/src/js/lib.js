// The one place the front end takes its view library from: Preact with htm templates (tagged
// template literals, so no build step). Texts passed as values are always inserted as text.
import { h, render, Fragment, createContext } from '/vendor/preact/preact.module.js';
import {
  useState, useEffect, useRef, useMemo, useCallback, useReducer, useContext, useId, useLayoutEffect,
} from '/vendor/preact/hooks.module.js';
import htm from '/vendor/htm/htm.module.js';

export const html = htm.bind(h);
export {
  h, render, Fragment, createContext,
  useState, useEffect, useRef, useMemo, useCallback, useReducer, useContext, useId, useLayoutEffect,
};

const scripts = new Map();
// Loads a classic script from our own origin once (the Content-Security-Policy allows only 'self').
export function loadScript(src) {
  if (!scripts.has(src)) {
    scripts.set(src, new Promise((resolve, reject) => {
      const el = document.createElement('script');
      el.src = src;
      el.async = true;
      el.onload = () => resolve();
      el.onerror = () => { scripts.delete(src); reject(new Error(`failed to load ${src}`)); };
      document.head.appendChild(el);
    }));
  }
  return scripts.get(src);
}

// Chart.js is large and only the dashboard needs it: fetched on first use.
export async function loadChart() {
  await loadScript('/vendor/chart.js/chart.umd.min.js');
  return window.Chart;
}
