// A section is one row of the sections table: navigation, access and the frame's views all
// follow it, so a row added there is a section everywhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { sections, sectionIds } from '../../frontend/features/sections.js';
import { isControlCenterSection } from '../../frontend/features/navigation.js';
import { canAccessDesktopSection, getDesktopAccess } from '../../frontend/features/access.js';
import { initViews, onSectionChange, reloadView } from '../../frontend/app/views.js';

const personal = getDesktopAccess({ orgRole: 'owner', organizationType: 'personal' });
const sharedAdmin = getDesktopAccess({ orgRole: 'admin', organizationType: 'team' });
const sharedViewer = getDesktopAccess({ orgRole: 'viewer', organizationType: 'team' });

test('the rail order and who may open each section', () => {
  assert.deepEqual(sectionIds(), ['local', 'workstations', 'dispatch', 'approvals', 'governance', 'organization']);
  const expected = {
    local: [true, true, true],
    workstations: [true, true, true],
    dispatch: [true, true, true],
    approvals: [false, true, true],
    governance: [false, true, false],
    organization: [true, true, true],
  };
  for (const [id, want] of Object.entries(expected)) {
    assert.deepEqual(
      [personal, sharedAdmin, sharedViewer].map((a) => canAccessDesktopSection(id, a)),
      want,
      id,
    );
  }
});

test('a row added to the table is opened, guarded, shown, hidden and reloaded', async () => {
  const calls = [];
  const view = {
    init: () => calls.push('init'),
    show: () => calls.push('show'),
    hide: () => calls.push('hide'),
    reload: async () => calls.push('reload'),
  };
  const table = sections();
  table.push({ id: 'extra', label: 'Extra', access: (a) => a.canManageFleet, view });
  try {
    assert.equal(isControlCenterSection('extra'), true);
    assert.equal(canAccessDesktopSection('extra', sharedAdmin), true);
    assert.equal(canAccessDesktopSection('extra', sharedViewer), false);
    const failures = [];
    await initViews((id, err) => failures.push(id, err));
    assert.equal(calls.filter((c) => c === 'init').length, 1);
    onSectionChange('extra', 'organization');
    onSectionChange('organization', 'extra');
    await reloadView('extra');
    assert.deepEqual(calls.filter((c) => c !== 'init'), ['show', 'hide', 'reload']);
  } finally {
    table.pop();
  }
  assert.equal(isControlCenterSection('extra'), false);
  assert.equal(canAccessDesktopSection('extra', sharedAdmin), false);
});
