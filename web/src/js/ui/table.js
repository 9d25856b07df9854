// Tables with loading, empty and error states, sorting, selection and paging. With `pager`
// (the props of Pager, e.g. from usePaged) the pager is drawn under the rows.
import { html, useState, useEffect, useRef, useCallback } from '../lib.js';
import { t, fmtNumber } from '../i18n.js';
import { ErrorState, Empty } from './basic.js';

export function DataTable({
  columns, rows, rowKey = (r) => r.id, loading, error, onRetry, empty,
  selectable, selected, onSelect, sort, onSort, caption, batch, pager,
}) {
  const sel = selected || new Set();
  const all = rows && rows.length > 0 && rows.every((r) => sel.has(rowKey(r)));
  const toggleAll = () => {
    const next = new Set(sel);
    for (const r of rows) (all ? next.delete(rowKey(r)) : next.add(rowKey(r)));
    onSelect(next);
  };
  const toggle = (r) => {
    const next = new Set(sel);
    const k = rowKey(r);
    if (next.has(k)) next.delete(k); else next.add(k);
    onSelect(next);
  };
  const head = html`<thead><tr>
    ${selectable ? html`<th class="check"><input type="checkbox" aria-label=${t('common.selectAll')}
      checked=${all} onChange=${toggleAll} disabled=${!rows || rows.length === 0} /></th>` : null}
    ${columns.map((c) => {
      if (!c.sortable || !onSort) return html`<th key=${c.key} class=${c.className || ''} scope="col">${c.label}</th>`;
      const dir = sort && sort.key === c.key ? sort.dir : null;
      return html`<th key=${c.key} class=${c.className || ''} scope="col"
        aria-sort=${dir === 'asc' ? 'ascending' : dir === 'desc' ? 'descending' : 'none'}>
        <button type="button" class="sort" onClick=${() => onSort({ key: c.key, dir: dir === 'asc' ? 'desc' : 'asc' })}>
          ${c.label}<span aria-hidden="true">${dir === 'asc' ? '▲' : dir === 'desc' ? '▼' : '↕'}</span>
        </button></th>`;
    })}
  </tr></thead>`;
  const span = columns.length + (selectable ? 1 : 0);
  let body;
  if (error) {
    body = html`<tr><td colspan=${span}><${ErrorState} message=${error} onRetry=${onRetry} /></td></tr>`;
  } else if (loading && (!rows || rows.length === 0)) {
    body = [0, 1, 2, 3, 4].map((i) => html`<tr key=${i} aria-hidden="true">
      ${Array.from({ length: span }, (_, j) => html`<td key=${j}><div class="skeleton-line"></div></td>`)}</tr>`);
  } else if (!rows || rows.length === 0) {
    body = html`<tr><td colspan=${span}><${Empty} ...${empty || {}} /></td></tr>`;
  } else {
    body = rows.map((r) => html`<tr key=${rowKey(r)}>
      ${selectable ? html`<td class="check"><input type="checkbox" aria-label=${t('common.selectRow')}
        checked=${sel.has(rowKey(r))} onChange=${() => toggle(r)} /></td>` : null}
      ${columns.map((c) => html`<td key=${c.key} class=${c.className || ''}>${c.render ? c.render(r) : display(r[c.key])}</td>`)}
    </tr>`);
  }
  return html`<div class="table-wrap" aria-busy=${loading ? 'true' : 'false'}>
    ${selectable && sel.size > 0 && batch ? html`<div class="batch-bar">
      <span>${t('common.selected', { n: fmtNumber(sel.size) })}</span>${batch}</div>` : null}
    <table class="table">${caption ? html`<caption class="sr-only">${caption}</caption>` : null}${head}<tbody>${body}</tbody></table>
    ${pager ? html`<${Pager} ...${pager} />` : null}
  </div>`;
}

function display(v) {
  if (v === null || v === undefined || v === '') return '—';
  return String(v);
}

export function Pager({ page, pageSize, total, onPage, onPageSize }) {
  const pages = Math.max(1, Math.ceil((total || 0) / pageSize));
  return html`<nav class="pager" aria-label=${t('common.paging')}>
    <span>${t('common.total', { n: fmtNumber(total || 0) })}</span>
    <span class="spacer"></span>
    ${onPageSize ? html`<label class="row">${t('common.pageSize')}
      <select class="select" value=${pageSize} onChange=${(e) => onPageSize(Number(e.currentTarget.value))}>
        ${[10, 20, 50, 100].map((n) => html`<option key=${n} value=${n}>${n}</option>`)}
      </select></label>` : null}
    <button type="button" class="btn small" disabled=${page <= 1} onClick=${() => onPage(page - 1)}>${t('common.prev')}</button>
    <span>${t('common.pageOf', { page: fmtNumber(page), pages: fmtNumber(pages) })}</span>
    <button type="button" class="btn small" disabled=${page >= pages} onClick=${() => onPage(page + 1)}>${t('common.next')}</button>
  </nav>`;
}

// Pager props for DataTable's `pager` from the state of usePaged.
export function pagerOf(paged) {
  return {
    page: paged.page, pageSize: paged.pageSize, total: paged.total,
    onPage: paged.setPage, onPageSize: paged.setPageSize,
  };
}

// Paged loading for list APIs. `fetchPage({page, pageSize})` returns {items, total}; it is called
// again when `deps` change (back to page 1) or on reload(). Answers of superseded calls are dropped.
export function usePaged(fetchPage, deps = [], initialPageSize = 20) {
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(initialPageSize);
  const [state, setState] = useState({ rows: [], total: 0, loading: true, error: '' });
  const seq = useRef(0);
  const fetchRef = useRef(fetchPage);
  fetchRef.current = fetchPage;
  const load = useCallback(async (p, size) => {
    const my = ++seq.current;
    setState((s) => ({ ...s, loading: true, error: '' }));
    try {
      const out = await fetchRef.current({ page: p, pageSize: size });
      if (my !== seq.current) return;
      setState({ rows: out.items || [], total: out.total || 0, loading: false, error: '' });
    } catch (e) {
      if (my !== seq.current) return;
      setState((s) => ({ ...s, loading: false, error: e.message || t('common.networkError') }));
    }
  }, []);
  const depKey = JSON.stringify(deps);
  useEffect(() => { setPage(1); load(1, pageSize); }, [depKey]);
  return {
    ...state,
    page,
    pageSize,
    setPage: (p) => { setPage(p); load(p, pageSize); },
    setPageSize: (n) => { setPageSize(n); setPage(1); load(1, n); },
    reload: () => load(page, pageSize),
  };
}
