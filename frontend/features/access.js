// Rights of the signed-in controller: which control-centre sections it may open. Without a
// controller context the organisation counts as personal and the role as viewer.
import { cloudControllerInfo } from '../app/state.js';

export const ROLE_ORDER = { viewer: 0, member: 1, admin: 2, owner: 3 };

function atLeast(role, minimum) {
  return role in ROLE_ORDER && minimum in ROLE_ORDER && ROLE_ORDER[role] >= ROLE_ORDER[minimum];
}

export function getDesktopAccess(info = cloudControllerInfo) {
  const role = info?.orgRole || 'viewer';
  const type = info?.organizationType;
  const isPersonal = !type || type === 'personal';
  const shared = !isPersonal;
  const manage = isPersonal ? role === 'owner' : atLeast(role, 'admin');
  return {
    role,
    isPersonal,
    canConnectWorkstations: atLeast(role, 'member'),
    canManageWorkstations: manage,
    canManageFleet: manage,
    canCreateCommandDispatch: atLeast(role, 'member'),
    canViewApprovals: shared,
    canReviewApprovals: shared && atLeast(role, 'admin'),
    canViewGovernance: shared && atLeast(role, 'admin'),
    canEditSecurityPolicy: shared && role === 'owner',
  };
}

export function canAccessDesktopSection(section, access = getDesktopAccess()) {
  if (['local', 'workstations', 'dispatch', 'organization'].includes(section)) return true;
  if (section === 'approvals') return access.canViewApprovals;
  if (section === 'governance') return access.canViewGovernance;
  return false;
}

export function getDeniedDesktopSectionMessage(section, access = getDesktopAccess()) {
  if (section === 'governance' && !access.isPersonal) {
    return 'Governance is reserved for admins and owners in shared organizations.';
  }
  return 'This section is only available in shared organizations.';
}
