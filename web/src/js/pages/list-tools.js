// Helpers shared by the record views (sign-in records, audit, user requests, region events).
import { html, useState, useEffect } from '../lib.js';
import { api } from '../api.js';
import { toast, usePaged } from '../ui/index.js';

// Typing in a search field should not fire one request per key.
function useDebounced(value, ms = 300) {
  const [v, setV] = useState(value);
  useEffect(() => {
    const id = setTimeout(() => setV(value), ms);
    return () => clearTimeout(id);
  }, [value, ms]);
  return v;
}

// A CSV export of the list's current filter: [busy, start]. Errors are the server's own text.
export function useExport(path) {
  const [busy, setBusy] = useState(false);
  async function start(query, fallbackMessage) {
    setBusy(true);
    try {
      await api.download(path, query);
    } catch (e) {
      toast(e.message || fallbackMessage, 'error');
    } finally {
      setBusy(false);
    }
  }
  return [busy, start];
}

// Drops blank values so that an untouched filter sends nothing and compares equal to '{}'.
export function compact(query) {
  const out = {};
  for (const [k, v] of Object.entries(query)) {
    const s = typeof v === 'string' ? v.trim() : v;
    if (s !== '' && s !== undefined && s !== null) out[k] = s;
  }
  return out;
}

// A record's fields as a definition list: [[label, value, className?], ...]; blanks show a dash.
export function KeyValues({ items }) {
  return html`<dl class="kv">
    ${items.map(([label, value, className]) => html`<dt key=${label}>${label}</dt>
      <dd class=${className || ''}>${value === '' || value === null || value === undefined ? '—' : value}</dd>`)}
  </dl>`;
}

export { pagerOf } from '../ui/index.js';

// A paged list of `path` behind a filter bar. `empty` is the untouched filter, `search` names its
// free-text field (debounced), `toQuery` turns the filter into query parameters and `read(data,
// page)` picks the rows from an answer. Any change of the query goes back to page 1.
export function useFilteredList({ path, empty, search, toQuery = compact, read = (data) => data.list || [] }) {
  const [filter, setFilter] = useState(empty);
  const typed = useDebounced(filter[search]);
  const query = toQuery({ ...filter, [search]: typed });
  const key = JSON.stringify(query);
  const paged = usePaged(async ({ page, pageSize }) => {
    const data = await api.get(path, { ...query, page, page_size: pageSize });
    return { items: read(data, page), total: data.total || 0 };
  }, [key]);
  return {
    filter,
    query,
    paged,
    filtered: key !== '{}',
    set: (k) => (v) => setFilter((f) => ({ ...f, [k]: v })),
    setRange: ({ from, to }) => setFilter((f) => ({ ...f, from, to })),
    clear: () => setFilter(empty),
  };
}
