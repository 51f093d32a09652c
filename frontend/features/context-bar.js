// The controller identity bar under the title bar: shown while a controller sign-in is active.
import { invoke } from '../bridge/bridge.js';
import { $, inRemoteBrowser, setCloudSignedIn, setCloudControllerInfo } from '../shared/state.js';

export function orgText(status, org) {
  let text = org?.organizationName || status?.orgName || status?.email || 'Connected';
  if (status?.organizationType === 'shared') text += ' · Shared org';
  else if (status?.organizationType === 'personal') text += ' · Personal org';
  return text;
}

export function controllerLabel(status, orgRole) {
  let text = 'Controller: ' + (status?.controllerDisplayName || 'This device');
  if (orgRole) text += ' · ' + orgRole;
  if (status?.effectivePlan) text += ' · ' + status.effectivePlan;
  return text;
}

export function controllerInfo(status, org) {
  return {
    email: status.email ?? null,
    controllerDeviceId: status.controllerDeviceId ?? null,
    org: org?.organizationName ?? null,
    trustStatus: 'trusted',
    organizationType: status.organizationType || org?.organizationType || null,
    orgRole: status.orgRole || org?.role || null,
    effectivePlan: status.effectivePlan ?? null,
  };
}

function hide(bar) {
  bar.style.display = 'none';
  setCloudSignedIn(false);
}

export async function updateContextBar() {
  const bar = $('contextBar');
  if (!bar) return;
  // The controller commands are the desktop's only.
  if (inRemoteBrowser()) {
    hide(bar);
    return;
  }
  const [statusResult, orgResult] = await Promise.allSettled([
    invoke('get_controller_status'),
    invoke('get_org_context'),
  ]);
  if (statusResult.status === 'rejected') {
    hide(bar);
    return;
  }
  const status = statusResult.value;
  const org = orgResult.status === 'fulfilled' ? orgResult.value : null;
  if (!status || status.enabled !== true || status.hasToken !== true) {
    hide(bar);
    setCloudControllerInfo(null);
    return;
  }
  const info = controllerInfo(status, org);
  bar.style.display = 'flex';
  setCloudSignedIn(true);
  setCloudControllerInfo(info);
  const orgEl = $('ctxOrg');
  if (orgEl) orgEl.textContent = orgText(status, org);
  const label = $('ctxControllerLabel');
  if (label) label.textContent = controllerLabel(status, info.orgRole);
  $('ctxControllerDot')?.classList.add('trusted');
  const badge = $('ctxTrustBadge');
  if (badge) {
    badge.textContent = 'Trusted';
    badge.classList.add('verified');
  }
}
