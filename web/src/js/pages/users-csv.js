// Reads a user import file with the same rules the server applies, so that the console can show
// every problem before anything is written. The server offers no dry run; this preview must
// therefore refuse what the server would refuse as a whole, and flag per row what it would
// skip, fail or change.

export const ROLES = ['super_admin', 'admin', 'helpdesk', 'auditor', 'user'];

// RFC 4180 with the server's strictness: comma separator, double-quote quoting, LF or CRLF line
// ends, blank lines ignored, a quote or a lone CR inside an unquoted field is an error, and every
// record must have as many fields as the first. Returns {records: [{line, fields}]} or
// {error: {code, line}}.
export function parseCsv(text) {
  const src = text.startsWith('\uFEFF') ? text.slice(1) : text;
  const n = src.length;
  const records = [];
  let i = 0;
  let line = 1;
  const atLineEnd = (p) => p >= n || src[p] === '\n' || (src[p] === '\r' && src[p + 1] === '\n');
  const skipLineEnd = () => {
    if (src[i] === '\r') i++;
    if (src[i] === '\n') i++;
    line++;
  };

  while (i < n) {
    if (atLineEnd(i)) {
      skipLineEnd();
      continue;
    }
    const rec = { line, fields: [] };
    for (;;) {
      let field = '';
      if (src[i] === '"') {
        const openLine = line;
        i++;
        let closed = false;
        while (i < n) {
          const c = src[i];
          if (c === '"') {
            if (src[i + 1] === '"') {
              field += '"';
              i += 2;
              continue;
            }
            i++;
            closed = true;
            break;
          }
          if (c === '\n') line++;
          field += c;
          i++;
        }
        if (!closed) return { error: { code: 'quoteOpen', line: openLine } };
        if (!(atLineEnd(i) || src[i] === ',')) return { error: { code: 'quoteExtra', line } };
      } else {
        while (!atLineEnd(i) && src[i] !== ',') {
          if (src[i] === '"') return { error: { code: 'quoteBare', line } };
          if (src[i] === '\r') return { error: { code: 'bareCr', line } };
          field += src[i];
          i++;
        }
      }
      rec.fields.push(field);
      if (src[i] === ',') {
        i++;
        continue;
      }
      break;
    }
    if (records.length && rec.fields.length !== records[0].fields.length) {
      return {
        error: { code: 'width', line: rec.line, expected: records[0].fields.length, got: rec.fields.length },
      };
    }
    records.push(rec);
    if (i < n) skipLineEnd();
  }
  if (records.length === 0) return { error: { code: 'empty', line: 0 } };
  return { records };
}

const RANK = { super_admin: 4, admin: 3, helpdesk: 2, auditor: 1 };

// Whether a caller of one role may give another role (the server refuses higher roles).
export function canGrantRole(callerRole, role) {
  const caller = RANK[callerRole] || 0;
  return caller > 0 && (RANK[role] || 0) <= caller;
}

// One preview row per data record, numbered as the server numbers them in its messages (the
// 1-based position among all records, header included). `status` is what the server will do:
// "ok", "fail" (`reason` "emptyName" or "roleDenied") or "skip" (`reason` "exists" for a name in
// `existing`, "duplicate" for a name that appears earlier in the file). `roleFixed` marks an
// unknown role that the server imports as "user".
// A well-formed bcrypt hash is stored as it is, so the server refuses one whose cost it would not
// accept (outside 4..14); any other text is a password and gets hashed.
function badHashCost(value) {
  const m = /^\$2[aby]\$(\d\d)\$[./A-Za-z0-9]{53}$/.exec(value);
  return !!m && (Number(m[1]) < 4 || Number(m[1]) > 14);
}

export function previewImport(text, hasHeader, callerRole, existing = null) {
  const parsed = parseCsv(text);
  if (parsed.error) return { error: parsed.error, rows: [], total: 0, ok: 0, fail: 0, skip: 0 };
  const data = hasHeader ? parsed.records.slice(1) : parsed.records;
  const offset = hasHeader ? 2 : 1;
  const seen = new Set();
  const rows = data.map((r, idx) => {
    const [username = '', displayName = '', email = '', phone = '', role = ''] = r.fields.map((f) =>
      f.trim(),
    );
    // The sixth column is the password: the preview only tells whether one is given.
    const password = r.fields[5] || '';
    const row = {
      n: idx + offset, line: r.line, username, displayName, email, phone, role, hasPassword: password !== '', status: 'ok',
    };
    if (!username) return { ...row, status: 'fail', reason: 'emptyName' };
    if (badHashCost(password)) return { ...row, status: 'fail', reason: 'badHash' };
    if (role && !ROLES.includes(role)) row.roleFixed = true;
    const effective = role && !row.roleFixed ? role : 'user';
    if (!canGrantRole(callerRole, effective)) return { ...row, status: 'fail', reason: 'roleDenied' };
    if (existing && existing.has(username)) return { ...row, status: 'skip', reason: 'exists' };
    if (seen.has(username)) return { ...row, status: 'skip', reason: 'duplicate' };
    seen.add(username);
    return row;
  });
  const count = (s) => rows.filter((r) => r.status === s).length;
  return { rows, total: rows.length, ok: count('ok'), fail: count('fail'), skip: count('skip') };
}
