// The sections of the navigation rail, one row each: `id` (the rail item's data-section and the
// view's element "view-<id>"), `label`, `access` (null when every role may open it, else a test
// of the access record) and `view` ({ init, show, hide, reload }, all optional: `init` once at
// start, `show` on entering the section, `hide` on leaving it, `reload` for a fresh load after a
// sign-in). Navigation, access and the frame's views all read this table; a new section is one
// row here and its view module. Its rail item and view element are made when the page has none.
import { fitAllTerminals, focusedPanel } from './terminals/index.js';
import { workstationsView } from './workstations/index.js';
import { dispatchView } from './dispatch/index.js';
import { approvalsView, governanceView, organizationView } from './governance/views.js';

// The panels were not laid out while hidden, and a hidden view could not take the keyboard (a
// relay panel opened from the workstations view, for one).
const localView = {
  show: () =>
    setTimeout(() => {
      fitAllTerminals();
      focusedPanel()?.terminal.focus();
    }, 50),
};

let rows = null;

// Built on first use: the view modules import navigation, which reads this table.
export function sections() {
  rows ??= [
    { id: 'local', label: 'Local', access: null, view: localView },
    { id: 'workstations', label: 'Workstations', access: null, view: workstationsView },
    { id: 'dispatch', label: 'Dispatch', access: null, view: dispatchView },
    { id: 'approvals', label: 'Approvals', access: (a) => a.canViewApprovals, view: approvalsView },
    { id: 'governance', label: 'Governance', access: (a) => a.canViewGovernance, view: governanceView },
    { id: 'organization', label: 'Organization', access: null, view: organizationView },
  ];
  return rows;
}

export function sectionRow(id) {
  return sections().find((row) => row.id === id) ?? null;
}

export function sectionIds() {
  return sections().map((row) => row.id);
}
