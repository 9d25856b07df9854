// The page behind enrolment and recovery links: shows a new QR code for the link's account and
// enables TOTP once the first code of the new authenticator is confirmed. No sign-in: the token
// in the link is the credential.
import { html, useState, useEffect, useCallback } from './lib.js';
import { api } from './api.js';
import { t } from './i18n.js';
import { ErrorState, Loading } from './ui/index.js';
import { boot, Frame, Notice, EnrolPanel, errorText } from './standalone.js';

function linkToken() {
  return (new URLSearchParams(window.location.search).get('token') || '').trim();
}

// A link the server refused (unknown, used, expired) or one without a token: final, so no retry,
// and the way forward is a new invitation.
function Refused({ message }) {
  return html`<div class="state error" role="alert" data-testid="bind-refused">
    <h3>${t('bind.refused')}</h3>
    <p>${message}</p>
    <p>${t('bind.errorHint')}</p>
  </div>`;
}

function BindPage() {
  const token = linkToken();
  const base = '/api/v1/provision/token/' + encodeURIComponent(token);
  const [state, setState] = useState(token ? { name: 'loading' } : { name: 'invalid' });

  // Every load draws a new seed on the server, so the page loads once and only again when the
  // user asks to.
  const load = useCallback(() => {
    if (!token) return;
    setState({ name: 'loading' });
    api
      .raw('GET', base)
      .then((setup) => setState({ name: 'enrol', setup }))
      .catch((err) => setState({ name: 'error', message: errorText(err), status: err && err.status }));
  }, [token]);
  useEffect(load, [load]);
  useEffect(() => {
    document.title = t('bind.title');
  });

  const confirmCode = async (code) => {
    await api.raw('POST', base + '/confirm', { code });
    setState({ name: 'done' });
  };

  let body;
  let subtitle = '';
  switch (state.name) {
    case 'invalid':
      body = html`<${Refused} message=${t('bind.noToken')} />`;
      break;
    case 'loading':
      body = html`<${Loading} />`;
      break;
    case 'error':
      // A refused link (used, expired, unknown) is final; only a failure that never reached a
      // decision is worth retrying.
      body = state.status === 400
        ? html`<${Refused} message=${state.message} />`
        : html`<${ErrorState} message=${state.message} onRetry=${load} />`;
      break;
    case 'done':
      body = html`<${Notice} kind="ok" text=${t('bind.done')} testid="bind-done" />
        <p>${t('bind.doneHint')}</p>
        <a class="btn primary block" href="/portal">${t('bind.toPortal')}</a>`;
      break;
    default:
      subtitle = t('bind.subtitle', { name: state.setup.username });
      body = html`<${EnrolPanel} qr=${state.setup.qr_code} secret=${state.setup.secret}
        address=${state.setup.server_base_url} onConfirm=${confirmCode} />
        <p class="muted">${t('bind.reloadHint')}</p>`;
  }
  return html`<${Frame} title=${t('bind.heading')} subtitle=${subtitle}>${body}<//>`;
}

boot(BindPage);
