export * from './basic.js';
export * from './table.js';
export * from './overlay.js';
export { useLive, useLiveState } from '../live.js';
import { html } from '../lib.js';
import { t } from '../i18n.js';
import { useLiveState } from '../live.js';

export function LiveIndicator() {
  const on = useLiveState();
  return html`<span class=${`live ${on ? 'on' : ''}`} title=${on ? t('app.liveOn') : t('app.liveOff')}>
    ${on ? t('app.live') : t('app.polling')}</span>`;
}
