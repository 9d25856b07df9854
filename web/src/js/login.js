// Administrator sign-in: password, then a TOTP code (or, on the first sign-in, enrolment of the
// authenticator). Also finishes a single sign-on from the record the identity-provider hand-over
// leaves in session storage.
import { html, useState, useEffect } from './lib.js';
import { api } from './api.js';
import { t } from './i18n.js';
import { confirm } from './ui/index.js';
import { boot, Frame, Notice, CodeField, EnrolPanel, errorText } from './standalone.js';

const CONSOLE = '/index.html#/';
const BOOTSTRAP_KEY = 'saml_bootstrap';

function finish(accessToken, refreshToken) {
  localStorage.setItem('auth_token', accessToken);
  if (refreshToken) localStorage.setItem('refresh_token', refreshToken);
  else localStorage.removeItem('refresh_token');
  window.location.assign(CONSOLE);
}

// The single sign-on record is read once and removed whatever it holds; one that does not parse
// or names no known mode leaves the page at the password step.
export function takeBootstrap() {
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

// The step that a record or a password answer leads to.
function stepOf(answer) {
  if (answer.requires_totp) return { name: 'totp', tempToken: answer.temp_token };
  if (answer.requires_bind || answer.mode === 'bind') {
    return {
      name: 'bind',
      enrolToken: answer.access_token,
      secret: answer.totp_secret,
      qr: answer.qr_code,
    };
  }
  if (answer.mode === 'totp') return { name: 'totp', tempToken: answer.temp_token };
  return null;
}

function PasswordStep({ onAnswer, notice }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [sso, setSso] = useState(null);

  useEffect(() => {
    api
      .raw('GET', '/api/v1/sso/saml/status')
      .then((s) => setSso(s && s.configured ? s.login_url || '/saml/login' : null))
      .catch(() => setSso(null));
  }, []);

  const submit = async (e) => {
    e.preventDefault();
    if (!username.trim() || !password) return setError(t('login.password.required'));
    setBusy(true);
    setError('');
    try {
      onAnswer(await api.raw('POST', '/api/v1/login', { username: username.trim(), password }));
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  return html`
    <form onSubmit=${submit} novalidate>
      <${Notice} kind="info" text=${notice} />
      <div class="field">
        <label for="login-username">${t('login.password.username')}</label>
        <input id="login-username" class="input" autocomplete="username" required autofocus
          value=${username} onInput=${(e) => setUsername(e.target.value)} />
      </div>
      <div class="field">
        <label for="login-password">${t('login.password.password')}</label>
        <input id="login-password" class="input" type="password" autocomplete="current-password"
          required value=${password} onInput=${(e) => setPassword(e.target.value)} />
      </div>
      <${Notice} kind="error" text=${error} />
      <button type="submit" class="btn btn-primary btn-block" disabled=${busy}>
        ${busy ? t('login.password.submitting') : t('login.password.submit')}
      </button>
      ${sso
        ? html`<div class="standalone-divider"><span>${t('login.sso.or')}</span></div>
            <a class="btn btn-block" href=${sso} data-testid="sso-start">${t('login.sso.start')}</a>`
        : null}
    </form>
  `;
}

function TotpStep({ tempToken, onDone, onBack }) {
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [recovery, setRecovery] = useState({ kind: '', text: '' });

  const submit = async (e) => {
    e.preventDefault();
    if (!code) return setError(t('login.totp.required'));
    setBusy(true);
    setError('');
    try {
      const r = await api.raw('POST', '/api/v1/login/verify', { temp_token: tempToken, code });
      onDone(r.access_token, r.refresh_token);
    } catch (err) {
      setError(errorText(err));
      setCode('');
      setBusy(false);
    }
  };

  const recover = async () => {
    const ok = await confirm({
      title: t('login.recover.title'),
      message: t('login.recover.message'),
      confirmLabel: t('login.recover.send'),
    });
    if (!ok) return;
    setRecovery({ kind: 'info', text: t('login.recover.sending') });
    try {
      // The server answers with the text to show ("sent, valid 5 minutes"); the envelope's
      // message is what the client resolves with when there is no data.
      const r = await api.raw('POST', '/api/v1/login/recover-totp', { temp_token: tempToken });
      setRecovery({ kind: 'ok', text: (r && r.message) || t('login.recover.sent') });
    } catch (err) {
      setRecovery({ kind: 'error', text: errorText(err) });
    }
  };

  return html`
    <form onSubmit=${submit} novalidate>
      <p>${t('login.totp.intro')}</p>
      <${CodeField} id="login-code" label=${t('login.totp.code')} value=${code} onInput=${setCode}
        autofocus=${true} />
      <${Notice} kind="error" text=${error} />
      <button type="submit" class="btn btn-primary btn-block" disabled=${busy}>
        ${busy ? t('login.totp.verifying') : t('login.totp.submit')}
      </button>
      <div class="standalone-links">
        <button type="button" class="btn btn-link" onClick=${recover}>${t('login.recover.link')}</button>
        <button type="button" class="btn btn-link" onClick=${onBack}>${t('login.back')}</button>
      </div>
      <${Notice} kind=${recovery.kind} text=${recovery.text} />
    </form>
  `;
}

function BindStep({ step, onDone, onEnrolled }) {
  const confirmCode = async (code) => {
    // The enrolment token opens the confirmation route only; the API client sends the stored
    // token, so it stands there until the confirmation answers with the full pair.
    localStorage.setItem('auth_token', step.enrolToken);
    localStorage.removeItem('refresh_token');
    const r = await api.raw('POST', '/api/v1/totp/confirm', { code });
    if (r && r.access_token) onDone(r.access_token, r.refresh_token);
    else onEnrolled();
  };
  return html`<${EnrolPanel} qr=${step.qr} secret=${step.secret} onConfirm=${confirmCode}
    intro=${t('login.bind.intro')} confirmLabel=${t('login.bind.confirm')} />`;
}

function LoginPage() {
  const [step, setStep] = useState(() => {
    const rec = takeBootstrap();
    if (rec && rec.mode === 'success') {
      finish(rec.access_token, rec.refresh_token);
      return { name: 'leaving' };
    }
    return (rec && stepOf(rec)) || { name: 'password' };
  });
  const [notice, setNotice] = useState('');

  useEffect(() => {
    document.title = t('login.title');
  });

  const onAnswer = (answer) => {
    const next = stepOf(answer);
    if (next) return setStep(next);
    if (answer.access_token) {
      finish(answer.access_token, answer.refresh_token);
      return setStep({ name: 'leaving' });
    }
    setStep({ name: 'password' });
  };
  const done = (access, refresh) => {
    finish(access, refresh);
    setStep({ name: 'leaving' });
  };
  const back = (text = '') => {
    setNotice(text);
    setStep({ name: 'password' });
  };

  let body;
  let subtitle = t('login.password.subtitle');
  switch (step.name) {
    case 'totp':
      subtitle = t('login.totp.subtitle');
      body = html`<${TotpStep} tempToken=${step.tempToken} onDone=${done} onBack=${() => back()} />`;
      break;
    case 'bind':
      subtitle = t('login.bind.subtitle');
      body = html`<${BindStep} step=${step} onDone=${done}
        onEnrolled=${() => back(t('login.bind.enrolled'))} />`;
      break;
    case 'leaving':
      body = html`<p role="status">${t('login.leaving')}</p>`;
      break;
    default:
      body = html`<${PasswordStep} onAnswer=${onAnswer} notice=${notice} />`;
  }
  return html`<${Frame} title=${t('login.heading')} subtitle=${subtitle}>${body}</${Frame}>`;
}

boot(LoginPage);
