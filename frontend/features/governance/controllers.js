// In the Governance view: this desktop's controller state with its sign-out, the organisation's
// controller devices with revocation, and the security policy with its editor. Revoking and
// saving run a step-up first; the cloud decides whether they are allowed.
import { invoke } from '../../bridge/bridge.js';
import { $, esc, setStatus } from '../../shared/state.js';
import { describeDesktopGovernanceAccess, getDesktopAccess } from '../access.js';
import { updateContextBar } from '../context-bar.js';
import {
  controllerSignOut,
  getControllerInventory,
  getControllerStatus,
  getOrganizationSecurityPolicy,
  revokeControllerDevice,
  updateSecurityPolicy,
} from '../controller.js';
import {
  SIGN_IN_BUTTON,
  bindSignInButtons,
  failureText,
  latestOnly,
  readControllerStatus,
  requireStepUp,
  refreshTimer,
} from './common.js';
import {
  GOVERNANCE_REFRESH_MS,
  POLICY_FLAGS,
  controllerMeta,
  isControllerSignedIn,
  policyFromSwitches,
  policySummary,
  thisDeviceTrust,
} from './logic.js';
import { updateNavVisibility } from '../navigation.js';

let devices = [];
// The status the policy card was drawn with; Save steps up against it.
let policyStatus = null;

const DOT_CLASSES = { trusted: 'ctrl-dot trusted', other: 'ctrl-dot untrusted' };

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

function setShown(el, shown) {
  if (el) el.style.display = shown ? '' : 'none';
}

function renderThisDevice(status, trust) {
  const signedIn = isControllerSignedIn(status);
  setText('ctrlThisStatus', !signedIn ? 'Not signed in' : status.controllerDeviceId ? 'Enrolled' : 'Not enrolled');
  setText(
    'ctrlThisLastUsed',
    !signedIn ? '-' : typeof status.cachedTokenExpiresAtMs === 'number' ? 'Active now' : 'Ready',
  );
  setText('ctrlThisTrust', trust);
  const actions = $('ctrlThisActions');
  if (!actions) return;
  if (!signedIn) {
    actions.innerHTML = '';
  } else if (status.hasToken === true) {
    actions.innerHTML = '<button class="cv-btn ctrl-sign-out" type="button">Sign out controller</button>';
    actions.firstChild.addEventListener('click', signOut);
  } else {
    actions.innerHTML = SIGN_IN_BUTTON;
    bindSignInButtons(actions);
  }
}

async function signOut() {
  try {
    await controllerSignOut({ invoke });
  } catch (err) {
    console.error(err);
    return;
  }
  try {
    await updateContextBar();
  } catch (err) {
    console.error(err);
  }
  updateNavVisibility();
  await loadControllers();
}

function renderList(status) {
  const list = $('ctrlPersonalList');
  if (!list) return;
  if (!devices.length) {
    list.innerHTML = '<div class="cv-empty">No other controllers</div>';
    return;
  }
  const own = status?.controllerDeviceId;
  list.innerHTML = devices
    .map((device, i) => {
      const d = device && typeof device === 'object' ? device : {};
      const self = Boolean(own) && d.id === own;
      const dot = d.trustedState === 'trusted' ? DOT_CLASSES.trusted : DOT_CLASSES.other;
      const name = typeof d.displayName === 'string' && d.displayName ? d.displayName : 'Unknown';
      return (
        `<div class="ctrl-item" data-index="${i}"><span class="${dot}"></span>` +
        `<div class="ctrl-main"><div class="ctrl-name"><span class="ctrl-name-text">${esc(name)}</span>` +
        (self ? '<span class="ctrl-badge">This device</span>' : '') +
        `</div><div class="ctrl-meta">${esc(controllerMeta(d))}</div></div>` +
        (self ? '' : '<button class="cv-btn ctrl-revoke" type="button">Revoke</button>') +
        '</div>'
      );
    })
    .join('');
}

function renderSignedOutList() {
  const list = $('ctrlPersonalList');
  if (!list) return;
  list.innerHTML =
    '<div class="cv-empty"><div class="cv-empty-hint">Sign in as a controller to see trusted devices</div>' +
    `${SIGN_IN_BUTTON}</div>`;
  bindSignInButtons(list);
}

function renderPolicy(policy, status) {
  const access = getDesktopAccess();
  const note = $('governanceAccessNote');
  if (note) {
    note.textContent = describeDesktopGovernanceAccess(access);
    note.style.display = '';
  }
  policyStatus = status;
  const edit = $('ctrlPolicyEdit');
  const summary = $('ctrlSecuritySummary');
  const editor = $('ctrlSecurityEditor');
  setShown(summary, true);
  setShown(editor, false);
  if (!isControllerSignedIn(status)) {
    setShown(edit, false);
    if (summary) summary.textContent = 'Sign in as a trusted controller to review organization security policy.';
    if (editor) editor.innerHTML = '';
    return;
  }
  if (summary) summary.textContent = policySummary(policy);
  if (!access.canEditSecurityPolicy) {
    setShown(edit, false);
    if (editor) editor.innerHTML = '<div class="cv-empty-hint">Owner access is required to edit this policy.</div>';
    return;
  }
  setShown(edit, true);
  if (!editor) return;
  editor.innerHTML =
    POLICY_FLAGS.map(
      ([key, label]) =>
        `<label class="policy-switch"><input type="checkbox" data-flag="${key}"` +
        `${policy && policy[key] === true ? ' checked' : ''}><span>${esc(label)}</span></label>`,
    ).join('') +
    '<div class="policy-actions"><button class="cv-btn policy-save" type="button">Save</button>' +
    '<button class="cv-btn policy-cancel" type="button">Cancel</button></div>';
  editor.querySelector('.policy-save').addEventListener('click', (e) => savePolicy(e.currentTarget));
  editor.querySelector('.policy-cancel').addEventListener('click', () => showEditor(false));
}

function showEditor(open) {
  setShown($('ctrlSecuritySummary'), !open);
  setShown($('ctrlPolicyEdit'), !open);
  setShown($('ctrlSecurityEditor'), open);
}

async function savePolicy(button) {
  const editor = $('ctrlSecurityEditor');
  const policy = policyFromSwitches((key) => editor?.querySelector(`input[data-flag="${key}"]`)?.checked);
  button.disabled = true;
  try {
    await requireStepUp(policyStatus);
    await updateSecurityPolicy({ invoke, policy });
  } catch (err) {
    setStatus(`Failed to update policy: ${failureText(err)}`);
    button.disabled = false;
    return;
  }
  setStatus('Security policy updated');
  await loadControllers();
}

async function revoke(device, button) {
  button.disabled = true;
  try {
    const status = await getControllerStatus({ invoke });
    await requireStepUp(status);
    await revokeControllerDevice({ invoke, controllerDeviceId: device.id });
  } catch (err) {
    setStatus(`Controller revoke failed: ${failureText(err)}`);
    button.disabled = false;
    return;
  }
  await loadControllers();
}

function renderSignedOut() {
  devices = [];
  renderThisDevice(null, '-');
  renderSignedOutList();
  renderPolicy(null, null);
}

export const loadControllers = latestOnly(async (current) => {
  const status = await readControllerStatus();
  if (!current()) return;
  if (!isControllerSignedIn(status)) {
    renderSignedOut();
    return;
  }
  renderThisDevice(status, '-');
  const [listed, policy] = await Promise.allSettled([
    getControllerInventory({ invoke, scope: null }),
    getOrganizationSecurityPolicy({ invoke }),
  ]);
  if (!current()) return;
  if (listed.status === 'rejected') {
    renderSignedOut();
    return;
  }
  renderPolicy(policy.status === 'fulfilled' ? policy.value : null, status);
  devices = listed.value;
  renderList(status);
  setText('ctrlThisTrust', thisDeviceTrust(devices, status.controllerDeviceId));
});

function onListClick(event) {
  const button = event.target.closest?.('.ctrl-revoke');
  if (!button || button.disabled) return;
  const device = devices[Number(button.closest('.ctrl-item')?.dataset.index)];
  if (device) revoke(device, button);
}

export function initControllersView() {
  $('controllersRefresh')?.addEventListener('click', () => loadControllers());
  $('ctrlPolicyEdit')?.addEventListener('click', () => showEditor(true));
  $('ctrlPersonalList')?.addEventListener('click', onListClick);
}

const refresh = refreshTimer(() => loadControllers(), GOVERNANCE_REFRESH_MS);
export const startControllersRefresh = refresh.start;
export const stopControllersRefresh = refresh.stop;
