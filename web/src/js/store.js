// The signed-in administrator, read once from /auth/me when the console starts.
import { api } from './api.js';

export const ROLES = ['super_admin', 'admin', 'helpdesk', 'auditor', 'user'];

export function makeSession(me) {
  const role = me.role || '';
  return {
    user: me,
    userId: me.user_id,
    username: me.username,
    role,
    enterpriseId: me.enterprise_id,
    // A super_admin, or an admin of the home enterprise: manages what every enterprise shares.
    installationAdmin: me.installation_admin === true,
    // An empty list means any signed-in role. `installation`: the view manages installation-wide
    // state and also needs installationAdmin.
    can: (roles, installation = false) =>
      (!roles || roles.length === 0 || roles.includes(role)) && (!installation || me.installation_admin === true),
  };
}

export async function loadSession() {
  return makeSession(await api.get('/auth/me'));
}
