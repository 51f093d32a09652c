// Rights of the signed-in controller: which control-centre sections it may open, which actions
// the views offer, and the notes at the top of the views. Computed afresh at every use from the
// controller context; without one the organisation counts as personal and the role as viewer.
// The cloud decides finally about every action; this only offers or withholds it.
import { cloudControllerInfo } from '../shared/state.js';
import { sectionRow } from './sections.js';

export const ROLE_ORDER = Object.freeze({ viewer: 0, member: 1, admin: 2, owner: 3 });

// A role outside the table meets no minimum; a minimum outside the table is met by nobody.
function rank(role) {
  return typeof role === 'string' && Object.hasOwn(ROLE_ORDER, role) ? ROLE_ORDER[role] : null;
}

export function roleAtLeast(role, minimum) {
  const have = rank(role);
  const need = rank(minimum);
  return have !== null && need !== null && have >= need;
}

export function getDesktopAccess(info = cloudControllerInfo) {
  const role = info?.orgRole || 'viewer';
  const type = info?.organizationType;
  const isPersonal = type === 'personal' || type === undefined || type === null || type === '';
  const shared = !isPersonal;
  const manage = isPersonal ? role === 'owner' : roleAtLeast(role, 'admin');
  return {
    role,
    isPersonal,
    canConnectWorkstations: roleAtLeast(role, 'member'),
    canManageWorkstations: manage,
    canManageFleet: manage,
    canCreateCommandDispatch: roleAtLeast(role, 'member'),
    canViewApprovals: shared,
    canReviewApprovals: shared && roleAtLeast(role, 'admin'),
    canViewGovernance: shared && roleAtLeast(role, 'admin'),
    canEditSecurityPolicy: shared && role === 'owner',
  };
}

// A section's row says who may open it; a name without a row opens nothing.
export function canAccessDesktopSection(section, access = getDesktopAccess()) {
  const row = sectionRow(section);
  if (!row) return false;
  return row.access ? row.access(access) === true : true;
}

const SHARED_ONLY = 'This section is only available in shared organizations.';
const GOVERNANCE_RESERVED = 'Governance is reserved for admins and owners in shared organizations.';

export function getDeniedDesktopSectionMessage(section, access = getDesktopAccess()) {
  if (section === 'governance' && !access.isPersonal) return GOVERNANCE_RESERVED;
  return SHARED_ONLY;
}

export function describeDesktopDispatchAccess(access = getDesktopAccess()) {
  return access.canCreateCommandDispatch
    ? 'Command dispatch is available here. Prompt dispatch stays hidden until native execution is ready.'
    : 'Dispatch history is visible, but creating command dispatches requires member access or above.';
}

export function describeDesktopApprovalsAccess(access = getDesktopAccess()) {
  if (!access.canViewApprovals) return 'Approvals are only available in shared organizations.';
  if (access.canReviewApprovals) return 'You can review and act on pending approvals in this organization.';
  return 'You can monitor pending approvals here, but only admins can approve or reject them.';
}

export function describeDesktopGovernanceAccess(access = getDesktopAccess()) {
  if (access.isPersonal) return 'Governance controls are hidden in personal workspaces.';
  if (access.canEditSecurityPolicy) {
    return 'You can review audit activity, manage controllers, and edit organization security policy.';
  }
  if (access.canViewGovernance) {
    return 'You can review audit activity and controllers here. Security policy editing is reserved for owners.';
  }
  return GOVERNANCE_RESERVED;
}
