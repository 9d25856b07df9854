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
    // An empty list means any signed-in role.
    can: (roles) => !roles || roles.length === 0 || roles.includes(role),
  };
}

export async function loadSession() {
  return makeSession(await api.get('/auth/me'));
}
