// The rights model over every role and organisation type, with the views' notes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ROLE_ORDER,
  roleAtLeast,
  getDesktopAccess,
  canAccessDesktopSection,
  getDeniedDesktopSectionMessage,
  describeDesktopDispatchAccess,
  describeDesktopApprovalsAccess,
  describeDesktopGovernanceAccess,
} from '../../frontend/features/access.js';

const FIELDS = [
  'canConnectWorkstations',
  'canManageWorkstations',
  'canManageFleet',
  'canCreateCommandDispatch',
  'canViewApprovals',
  'canReviewApprovals',
  'canViewGovernance',
  'canEditSecurityPolicy',
];

// Expected rights as a string of 0/1 in FIELDS order, per organisation kind and role.
const TABLE = {
  personal: { viewer: '00000000', member: '10010000', admin: '10010000', owner: '11110000', superuser: '00000000' },
  shared: { viewer: '00001000', member: '10011000', admin: '11111110', owner: '11111111', superuser: '00001000' },
};

const KINDS = {
  absent: { type: undefined, rights: 'personal' },
  null: { type: null, rights: 'personal' },
  personal: { type: 'personal', rights: 'personal' },
  shared: { type: 'shared', rights: 'shared' },
  team: { type: 'team', rights: 'shared' },
};

test('access record over role × organisation type', () => {
  for (const [kind, { type, rights }] of Object.entries(KINDS)) {
    for (const role of ['viewer', 'member', 'admin', 'owner', 'superuser']) {
      const info = type === undefined ? { orgRole: role } : { orgRole: role, organizationType: type };
      const access = getDesktopAccess(info);
      const bits = FIELDS.map((f) => (access[f] ? '1' : '0')).join('');
      assert.equal(bits, TABLE[rights][role], `${kind}/${role}`);
      assert.equal(access.role, role);
      assert.equal(access.isPersonal, rights === 'personal', `${kind}/${role}`);
    }
  }
});

test('no controller context: a viewer in a personal organisation', () => {
  for (const info of [null, undefined, {}, { orgRole: '' }]) {
    const access = getDesktopAccess(info ?? null);
    assert.equal(access.role, 'viewer');
    assert.equal(access.isPersonal, true);
    assert.equal(FIELDS.some((f) => access[f]), false);
  }
});

test('role order: outside the table meets nothing and is met by nobody', () => {
  assert.deepEqual({ ...ROLE_ORDER }, { viewer: 0, member: 1, admin: 2, owner: 3 });
  assert.equal(roleAtLeast('owner', 'admin'), true);
  assert.equal(roleAtLeast('admin', 'admin'), true);
  assert.equal(roleAtLeast('member', 'admin'), false);
  assert.equal(roleAtLeast('owner', 'root'), false);
  assert.equal(roleAtLeast('toString', 'viewer'), false);
  assert.equal(roleAtLeast('constructor', 'viewer'), false);
  assert.equal(roleAtLeast('owner', '__proto__'), false);
});

test('sections and denial messages', () => {
  const personalOwner = getDesktopAccess({ orgRole: 'owner', organizationType: 'personal' });
  const sharedMember = getDesktopAccess({ orgRole: 'member', organizationType: 'shared' });
  for (const access of [personalOwner, sharedMember]) {
    for (const s of ['local', 'workstations', 'dispatch', 'organization']) assert.equal(canAccessDesktopSection(s, access), true);
    for (const s of ['audit', 'settings', '', 'constructor']) assert.equal(canAccessDesktopSection(s, access), false);
  }
  assert.equal(getDeniedDesktopSectionMessage('approvals', personalOwner), 'This section is only available in shared organizations.');
  assert.equal(getDeniedDesktopSectionMessage('governance', personalOwner), 'This section is only available in shared organizations.');
  assert.equal(
    getDeniedDesktopSectionMessage('governance', sharedMember),
    'Governance is reserved for admins and owners in shared organizations.',
  );
});

test('view notes', () => {
  const ctx = (organizationType, orgRole) => getDesktopAccess({ organizationType, orgRole });
  const rows = [
    [describeDesktopDispatchAccess, ctx('personal', 'member'), 'Command dispatch is available here. Prompt dispatch stays hidden until native execution is ready.'],
    [describeDesktopDispatchAccess, ctx('shared', 'viewer'), 'Dispatch history is visible, but creating command dispatches requires member access or above.'],
    [describeDesktopApprovalsAccess, ctx('personal', 'owner'), 'Approvals are only available in shared organizations.'],
    [describeDesktopApprovalsAccess, ctx('shared', 'admin'), 'You can review and act on pending approvals in this organization.'],
    [describeDesktopApprovalsAccess, ctx('shared', 'member'), 'You can monitor pending approvals here, but only admins can approve or reject them.'],
    [describeDesktopGovernanceAccess, ctx('personal', 'owner'), 'Governance controls are hidden in personal workspaces.'],
    [describeDesktopGovernanceAccess, ctx('shared', 'owner'), 'You can review audit activity, manage controllers, and edit organization security policy.'],
    [describeDesktopGovernanceAccess, ctx('shared', 'admin'), 'You can review audit activity and controllers here. Security policy editing is reserved for owners.'],
    [describeDesktopGovernanceAccess, ctx('shared', 'member'), 'Governance is reserved for admins and owners in shared organizations.'],
  ];
  for (const [fn, access, text] of rows) assert.equal(fn(access), text, `${fn.name} ${access.role}`);
  // Without an argument the notes read the current controller context (none here).
  assert.equal(describeDesktopGovernanceAccess(), 'Governance controls are hidden in personal workspaces.');
  assert.equal(describeDesktopApprovalsAccess(), 'Approvals are only available in shared organizations.');
});
