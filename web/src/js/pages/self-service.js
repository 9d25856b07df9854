// The signed-in administrator's own account: recent sign-ins, moving the authenticator to a new
// phone, and writing to the other administrators. Everything goes through /self/*, which acts
// only on the caller's own account.
import { html, useState, useEffect, useCallback } from '../lib.js';
import { api } from '../api.js';
import { t, fmtDateTime, fmtNumber } from '../i18n.js';
import {
  PageHeader, Card, DataTable, Badge, TextInput, TextArea, Select, SecretOnce, toast,
} from '../ui/index.js';

const CONTACT_TYPES = ['lost', 'unlock', 'suspicious', 'other'];
const CODE_PATTERN = /^\d{6}$/;

function CodeInput({ label, value, onInput, disabled }) {
  return html`<${TextInput} label=${label} value=${value} disabled=${disabled} inputmode="numeric"
    autocomplete="one-time-code" maxlength="6" onInput=${(v) => onInput(v.replace(/\D/g, '').slice(0, 6))} />`;
}

function History({ tick }) {
  const [state, setState] = useState({ loading: true, error: null, rows: [], total: 0 });
  const load = useCallback(async () => {
    setState((s) => ({ ...s, loading: true, error: null }));
    try {
      const data = await api.get('/self/history');
      // Two entries of one sign-in (password and code) can share time, address and result.
      const rows = (data.list || []).map((r, i) => ({ ...r, key: i }));
      setState({ loading: false, error: null, rows, total: data.total || 0 });
    } catch (e) {
      setState({ loading: false, error: e.message, rows: [], total: 0 });
    }
  }, []);
  useEffect(() => { load(); }, [load, tick]);

  const columns = [
    { key: 'created_at', label: t('selfService.history.time'), className: 'nowrap', render: (r) => fmtDateTime(r.created_at) },
    {
      key: 'result', label: t('selfService.history.result'),
      render: (r) => (r.result === 'success'
        ? html`<${Badge} kind="ok" text=${t('selfService.history.success')} />`
        : html`<${Badge} kind="error" text=${t('selfService.history.failed')} />`),
    },
    { key: 'ip', label: t('selfService.history.ip'), className: 'mono nowrap' },
    { key: 'device', label: t('selfService.history.device'), className: 'cell-clip' },
  ];
  return html`<${Card} title=${t('selfService.history.title')}>
    <p class="muted">${t('selfService.history.hint', { n: fmtNumber(state.rows.length) })}</p>
    <${DataTable} columns=${columns} rows=${state.rows} loading=${state.loading} error=${state.error}
      onRetry=${load} rowKey=${(r) => r.key}
      empty=${{ title: t('selfService.history.emptyTitle'), text: t('selfService.history.emptyText') }} />
  <//>`;
}

// Two steps: the current code proves the old phone, then a code of the new seed confirms the
// new one. Until the second step succeeds the old authenticator keeps working.
function Rebind({ onDone }) {
  const [step, setStep] = useState(1);
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [setup, setSetup] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  // Both steps send one code; a used or mistyped code is cleared so the next one is typed fresh.
  async function send(e, code, clear, call) {
    e.preventDefault();
    if (!CODE_PATTERN.test(code)) return setError(t('selfService.rebind.codeFormat'));
    setBusy(true);
    setError('');
    try {
      await call();
    } catch (err) {
      setError(err.message);
    } finally {
      setBusy(false);
      clear('');
    }
  }

  const verify = (e) => send(e, current, setCurrent, async () => {
    setSetup(await api.post('/self/rebind/verify', { current_code: current }));
    setStep(2);
  });

  const confirm = (e) => send(e, next, setNext, async () => {
    await api.post('/self/rebind/confirm', { new_code: next });
    setSetup(null);
    setStep(3);
    toast(t('selfService.rebind.done'));
    onDone();
  });

  function restart() {
    setSetup(null);
    setStep(1);
    setError('');
  }

  const steps = [t('selfService.rebind.step1'), t('selfService.rebind.step2'), t('selfService.rebind.step3')];
  return html`<${Card} title=${t('selfService.rebind.title')}>
    <ol class="steps" aria-label=${t('selfService.rebind.progress')}>
      ${steps.map((s, i) => html`<li class=${i + 1 === step ? 'current' : i + 1 < step ? 'done' : ''}
        aria-current=${i + 1 === step ? 'step' : undefined}>${s}</li>`)}
    </ol>
    ${step === 1 && html`<form class="stack" onSubmit=${verify}>
      <p class="muted">${t('selfService.rebind.intro')}</p>
      <${CodeInput} label=${t('selfService.rebind.currentCode')} value=${current} onInput=${setCurrent} disabled=${busy} />
      ${error && html`<div class="notice error" role="alert">${error}</div>`}
      <div class="row"><button type="submit" class="btn primary" disabled=${busy}>${t('selfService.rebind.continue')}</button></div>
    </form>`}
    ${step === 2 && setup && html`<form class="stack" onSubmit=${confirm}>
      <p>${t('selfService.rebind.scan')}</p>
      <div class="rebind-setup">
        <img class="qr" src=${setup.qr_code} alt=${t('selfService.rebind.qrAlt')} width="200" height="200" />
        <div class="stack">
          <${SecretOnce} label=${t('selfService.rebind.secret')} value=${setup.secret} />
          <p class="muted">${t('selfService.rebind.expires')}</p>
        </div>
      </div>
      <${CodeInput} label=${t('selfService.rebind.newCode')} value=${next} onInput=${setNext} disabled=${busy} />
      ${error && html`<div class="notice error" role="alert">${error}</div>`}
      <div class="row">
        <button type="submit" class="btn primary" disabled=${busy}>${t('selfService.rebind.confirm')}</button>
        <button type="button" class="btn" onClick=${restart} disabled=${busy}>${t('selfService.rebind.startOver')}</button>
      </div>
    </form>`}
    ${step === 3 && html`<div class="stack" role="status">
      <p><${Badge} kind="ok" text=${t('selfService.rebind.doneBadge')} /> ${t('selfService.rebind.doneText')}</p>
      <div class="row"><button type="button" class="btn" onClick=${restart}>${t('selfService.rebind.again')}</button></div>
    </div>`}
  <//>`;
}

function Contact() {
  const [type, setType] = useState('lost');
  const [description, setDescription] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  async function send(e) {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await api.post('/self/contact', { type, description: description.trim() });
      toast(t('selfService.contact.sent'));
      setDescription('');
    } catch (err) {
      setError(err.message);
    } finally {
      setBusy(false);
    }
  }

  return html`<${Card} title=${t('selfService.contact.title')}>
    <form class="stack" onSubmit=${send}>
      <p class="muted">${t('selfService.contact.intro')}</p>
      <${Select} label=${t('selfService.contact.type')} value=${type} onChange=${setType}
        options=${CONTACT_TYPES.map((v) => ({ value: v, label: t(`selfService.contact.types.${v}`) }))} />
      <${TextArea} label=${t('selfService.contact.description')} rows="4" maxlength="2000"
        value=${description} onInput=${setDescription} />
      ${error && html`<div class="notice error" role="alert">${error}</div>`}
      <div class="row"><button type="submit" class="btn primary" disabled=${busy}>${t('selfService.contact.send')}</button></div>
    </form>
  <//>`;
}

export default function SelfServicePage({ session }) {
  // Moving the authenticator checks codes, which the history lists: it reloads after a move.
  const [tick, setTick] = useState(0);
  return html`
    <${PageHeader} title=${t('selfService.title')} subtitle=${t('selfService.subtitle', { name: session.username || '' })} />
    <div class="grid cols-2">
      <${Rebind} onDone=${() => setTick((n) => n + 1)} />
      <${Contact} />
    </div>
    <${History} tick=${tick} />`;
}
