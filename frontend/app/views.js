// The sections of the navigation rail and the view that owns each. A view is
// { init, show, hide, reload }, all optional: `init` once at start, `show` on entering the
// section (load its data, start its refresh), `hide` on leaving it (stop the refresh), `reload`
// for a fresh load of its data (sign-in, the end-to-end harness). A new view is one import and
// one line here.
import { fitAllTerminals } from '../features/terminals/index.js';
import { unavailableView } from './unavailable.js';
import { approvalsView, governanceView, organizationView } from '../features/governance-views.js';

export const VIEWS = {
  // The panels were not laid out while hidden.
  local: { show: () => setTimeout(fitAllTerminals, 50) },
  workstations: unavailableView('workstations'),
  dispatch: unavailableView('dispatch'),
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
