// Administrator sign-in: password, then a TOTP code (or, at the first sign-in, enrolment of the
// authenticator). Also finishes a single sign-on from the record that the identity-provider
// hand-over leaves in session storage.
import { html, useState, useEffect } from './lib.js';
import { api, tokens } from './api.js';
import { t } from './i18n.js';
import { confirm } from './ui/index.js';
import { boot, Frame, Notice, CodeField, EnrolPanel, useAction, errorText } from './standalone.js';

const CONSOLE = '/index.html#/';
const BOOTSTRAP_KEY = 'saml_bootstrap';

function finish(accessToken, refreshToken, target = CONSOLE) {
  tokens.clear();
  tokens.set(accessToken, refreshToken);
  window.location.assign(target);
}

// The page a single sign-on started from, when it is a path of this site; the server checks it
// too, and this keeps a tampered record from sending the browser elsewhere.
function localTarget(path) {
  if (typeof path !== 'string') return CONSOLE;
  const p = path.trim();
  if (p.length < 2 || p[0] !== '/' || p[1] === '/' || /[\\\u0000-\u001f\u007f]/.test(p)) return CONSOLE;
  return p;
}

// The single sign-on record is read once and removed whatever it holds; one that does not parse,
// or lacks what its mode needs, leaves the page at the password step.
function takeBootstrap() {
  if (new URLSearchParams(window.location.search).get('sso') !== '1') return null;
  const raw = sessionStorage.getItem(BOOTSTRAP_KEY);
  sessionStorage.removeItem(BOOTSTRAP_KEY);
  if (!raw) return null;
  let rec;
  try {
    rec = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!rec || typeof rec !== 'object') return null;
  if (rec.mode === 'success' && rec.access_token) return rec;
  if (rec.mode === 'totp' && rec.temp_token) return rec;
  if (rec.mode === 'bind' && rec.access_token && rec.totp_secret) return rec;
  return null;
}

// The step that a password answer or a sign-on record leads to; null means signed in.
function stepOf(answer) {
  if (answer.requires_totp || answer.mode === 'totp') {
    return { name: 'totp', tempToken: answer.temp_token };
  }
  if (answer.requires_bind || answer.mode === 'bind') {
    return {
      name: 'bind', enrolToken: answer.access_token, secret: answer.totp_secret, qr: answer.qr_code,
      address: answer.server_base_url,
    };
  }
  return null;
}

function SsoButton() {
  const [url, setUrl] = useState(null);
  useEffect(() => {
    api
      .raw('GET', '/api/v1/sso/saml/status')
      .then((s) => setUrl(s && s.configured ? s.login_url || '/saml/login' : null))
      .catch(() => setUrl(null));
  }, []);
  if (!url) return null;
  return html`<div class="stack">
    <p class="muted" style=${{ textAlign: 'center' }}>${t('login.sso.or')}</p>
    <a class="btn block" href=${url} data-testid="sso-start">${t('login.sso.start')}</a>
  </div>`;
}

function PasswordStep({ onAnswer, notice }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const { busy, error, submit } = useAction(
    async () => onAnswer(await api.raw('POST', '/api/v1/login', { username: username.trim(), password })),
    { check: () => (username.trim() && password ? '' : t('login.password.required')) },
  );
  return html`<form class="form" onSubmit=${submit} novalidate>
    <${Notice} kind="ok" text=${notice} />
    <div class="field">
      <label for="login-username">${t('login.password.username')}</label>
      <input id="login-username" class="input" autocomplete="username" required autofocus
        value=${username} onInput=${(e) => setUsername(e.currentTarget.value)} />
    </div>
    <div class="field">
      <label for="login-password">${t('login.password.password')}</label>
      <input id="login-password" class="input" type="password" autocomplete="current-password"
        required value=${password} onInput=${(e) => setPassword(e.currentTarget.value)} />
    </div>
    <${Notice} kind="error" text=${error} />
    <button type="submit" class="btn primary block" disabled=${busy}>
      ${busy ? t('login.password.submitting') : t('login.password.submit')}</button>
    <${SsoButton} />
  </form>`;
}

function RecoverLink({ tempToken }) {
  const [outcome, setOutcome] = useState({ kind: '', text: '' });
  const [busy, setBusy] = useState(false);
  const recover = async () => {
    const ok = await confirm({
      title: t('login.recover.title'),
      message: t('login.recover.message'),
      confirmLabel: t('login.recover.send'),
    });
    if (!ok) return;
    setBusy(true);
    setOutcome({ kind: '', text: '' });
    try {
      await api.raw('POST', '/api/v1/login/recover-totp', { temp_token: tempToken });
      setOutcome({ kind: 'ok', text: t('login.recover.sent') });
    } catch (err) {
      setOutcome({ kind: 'error', text: errorText(err) });
    } finally {
      setBusy(false);
    }
  };
  return html`<div class="stack">
    <button type="button" class="btn link" disabled=${busy} onClick=${recover}>
      ${busy ? t('login.recover.sending') : t('login.recover.link')}</button>
    <${Notice} kind=${outcome.kind} text=${outcome.text} testid="recover-outcome" />
  </div>`;
}

function TotpStep({ tempToken, onDone, onBack }) {
  const [code, setCode] = useState('');
  const { busy, error, submit } = useAction(
    async () => {
      const r = await api.raw('POST', '/api/v1/login/verify', { temp_token: tempToken, code });
      onDone(r.access_token, r.refresh_token);
    },
    { check: () => (code ? '' : t('login.totp.required')), onFail: () => setCode('') },
  );
  return html`<form class="form" onSubmit=${submit} novalidate>
    <p>${t('login.totp.intro')}</p>
    <${CodeField} id="login-code" label=${t('login.totp.code')} value=${code} onInput=${setCode}
      autofocus=${true} />
    <${Notice} kind="error" text=${error} />
    <button type="submit" class="btn primary block" disabled=${busy}>
      ${busy ? t('login.totp.verifying') : t('login.totp.submit')}</button>
    <div class="row" style=${{ justifyContent: 'space-between' }}>
      <${RecoverLink} tempToken=${tempToken} />
      <button type="button" class="btn link" onClick=${onBack}>${t('login.back')}</button>
    </div>
  </form>`;
}

function BindStep({ step, onDone, onEnrolled }) {
  const confirmCode = async (code) => {
    // The enrolment token opens the confirmation route only. The API client sends the stored
    // token, so it stands there until the confirmation answers with the full pair.
    tokens.clear();
    tokens.set(step.enrolToken);
    const r = await api.post('/totp/confirm', { code });
    if (r && r.access_token) onDone(r.access_token, r.refresh_token);
    else onEnrolled();
  };
  return html`<${EnrolPanel} qr=${step.qr} secret=${step.secret} onConfirm=${confirmCode}
    address=${step.address} intro=${t('login.bind.intro')} confirmLabel=${t('login.bind.confirm')} />`;
}

function LoginPage() {
  const [step, setStep] = useState(() => {
    const rec = takeBootstrap();
    if (rec && rec.mode === 'success') {
      finish(rec.access_token, rec.refresh_token, localTarget(rec.return_to));
      return { name: 'leaving' };
    }
    return (rec && stepOf(rec)) || { name: 'password' };
  });
  const [notice, setNotice] = useState('');
  useEffect(() => {
    document.title = t('login.title');
  });

  const done = (access, refresh) => {
    finish(access, refresh);
    setStep({ name: 'leaving' });
  };
  const onAnswer = (answer) => {
    const next = stepOf(answer);
    if (next) return setStep(next);
    if (answer.access_token) return done(answer.access_token, answer.refresh_token);
    setStep({ name: 'password' });
  };
  const back = (text = '') => {
    tokens.clear();
    setNotice(text);
    setStep({ name: 'password' });
  };

  let body;
  let subtitle = t('login.password.subtitle');
  if (step.name === 'totp') {
    subtitle = t('login.totp.subtitle');
    body = html`<${TotpStep} tempToken=${step.tempToken} onDone=${done} onBack=${() => back()} />`;
  } else if (step.name === 'bind') {
    subtitle = t('login.bind.subtitle');
    body = html`<${BindStep} step=${step} onDone=${done}
      onEnrolled=${() => back(t('login.bind.enrolled'))} />`;
  } else if (step.name === 'leaving') {
    body = html`<p role="status">${t('login.leaving')}</p>`;
  } else {
    body = html`<${PasswordStep} onAnswer=${onAnswer} notice=${notice} />`;
  }
  return html`<${Frame} title=${t('login.heading')} subtitle=${subtitle}>${body}<//>`;
}

boot(LoginPage);
