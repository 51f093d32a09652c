// The sections of the navigation rail and the view that owns each. A view is
// { init, show, hide, reload }, all optional: `init` once at start, `show` on entering the
// section (load its data, start its refresh), `hide` on leaving it (stop the refresh), `reload`
// for a fresh load of its data (sign-in, the end-to-end harness). A new view is one import and
// one line here.
import { fitAllTerminals, focusedPanel } from '../features/terminals/index.js';
import { workstationsView } from '../features/workstations/index.js';
import { dispatchView } from '../features/dispatch/index.js';
import { approvalsView, governanceView, organizationView } from '../features/governance/views.js';

export const VIEWS = {
  // The panels were not laid out while hidden, and a hidden view could not take the keyboard
  // (a relay panel opened from the workstations view, for one).
  local: {
    show: () =>
      setTimeout(() => {
        fitAllTerminals();
        focusedPanel()?.terminal.focus();
      }, 50),
  },
  workstations: workstationsView,
  dispatch: dispatchView,
  approvals: approvalsView,
  governance: governanceView,
  organization: organizationView,
};

export async function initViews(report) {
  for (const [section, view] of Object.entries(VIEWS)) {
    try {
      await view.init?.();
    } catch (err) {
      report(section, err);
    }
  }
}

export function onSectionChange(section, previous) {
  VIEWS[previous]?.hide?.();
  VIEWS[section]?.show?.();
}

export async function reloadView(section) {
  await VIEWS[section]?.reload?.();
}
