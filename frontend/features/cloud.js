// The cloud button in the title bar and its dropdown: link this machine to the cloud, open the
// cloud dashboard, unlink; and the reactions to the device sign-in events. Every display reads
// the cloud status again: the link itself is never kept here.
import { CLOUD_BASE_URL } from '../shared/endpoints.js';
import { errorText } from '../shared/state.js';
import { LOAD_FAILED, loadOr } from '../shared/load.js';

export const DEVICE_LINK_EVENTS = Object.freeze({
  complete: 'cloud-auth-complete',
  error: 'cloud-auth-error',
  timeout: 'cloud-auth-timeout',
  keyring: 'cloud-keyring-wait',
  revoked: 'cloud-session-revoked',
});

const REVOKED_DEFAULT = 'This device was unlinked from the cloud.';
// The keyring may show its own unlock dialog; the sign-in waits for it, within a time limit.
export const KEYRING_WAIT_STATUS = 'Storing the device key in the keyring: unlock it if it asks...';
export const BROWSER_WAIT_STATUS = 'Complete linking in your browser...';
export const CANCELLED_STATUS = 'Cloud sign-in cancelled';
// The back end waits this long for the browser; a wait that outlives it (and a moment for its
// event to arrive) has ended without telling, e.g. by a sign-out from elsewhere.
export const BROWSER_WAIT_MS = 300_000;
const WAIT_EVENT_GRACE_MS = 5_000;

export function isLinked(status) {
  return status?.enabled === true && status?.hasToken === true;
}

function textOr(value, fallback) {
  return typeof value === 'string' && value ? value : fallback;
}

// Class, label and tooltip of the cloud button for a status; `cancellable` while a link started
// here waits for the browser and may be called off.
export function cloudButtonView(status, { cancellable = false } = {}) {
  if (!isLinked(status) && cancellable)
    return { connected: false, label: 'Cancel', title: 'Cancel linking to Mirevolt Cloud' };
  if (!isLinked(status)) return { connected: false, label: 'Sign in', title: 'Link to Mirevolt Cloud' };
  const label = textOr(status.email, 'Connected');
  return { connected: true, label, title: `Linked to Cloud: ${label}` };
}

export function cloudDropdownHtml(status, esc) {
  if (!isLinked(status)) {
    return (
      '<div class="cloud-dropdown-info">Access this machine from anywhere</div>' +
      '<button class="dropdown-item" data-cloud-action="link">Link to Mirevolt Cloud</button>'
    );
  }
  return (
    `<div class="cloud-dropdown-info">${esc(textOr(status.email, 'Linked'))}</div>` +
    '<button class="dropdown-item" data-cloud-action="dashboard">Open Dashboard</button>' +
    '<button class="dropdown-item danger" data-cloud-action="unlink">Unlink</button>'
  );
}

// Query of the device link page, keys in this order; the instance id only when one is known,
// so that a machine linked before is linked again as the same instance.
export function deviceLinkQuery({ port, nonce, os, instanceId }) {
  const pairs = [
    ['port', String(port)],
    ['nonce', String(nonce)],
    ['device_type', 'desktop'],
    ['os', String(os)],
  ];
  if (typeof instanceId === 'string' && instanceId) pairs.push(['instance_id', instanceId]);
  return new URLSearchParams(pairs).toString();
}

export function revokedMessage(payload) {
  return textOr(payload?.reason, REVOKED_DEFAULT);
}

export function initCloudFeature(deps) {
  const { invoke, listen, openUrl, getById, setStatus, esc, detectDesktopOs, onSessionRevoked } = deps;
  const waitMs = BROWSER_WAIT_MS + WAIT_EVENT_GRACE_MS;
  let dropdownOpen = false;
  // The device link started here while it waits for the browser: { cancellable, deadline, timer }.
  let browserWait = null;

  const button = () => getById('btnCloud');
  const dropdown = () => getById('cloudDropdown');
  const statusText = () => getById('status')?.textContent;

  function endBrowserWait() {
    if (browserWait) clearTimeout(browserWait.timer);
    browserWait = null;
  }

  // Calling the link off is a sign-out, which aborts the waiting flow: offered only while the
  // configuration holds no link that a sign-out would undo.
  function beginBrowserWait(status) {
    endBrowserWait();
    const wait = { cancellable: status?.enabled === false, deadline: Date.now() + waitMs };
    wait.timer = setTimeout(() => {
      if (browserWait === wait) closeEndedWait();
    }, waitMs);
    browserWait = wait;
  }

  // The wait has outlived the back end's: the flow ended without an event. The waiting text
  // goes; a link made meanwhile is said.
  async function closeEndedWait() {
    endBrowserWait();
    const status = await invoke('get_cloud_status').catch(() => null);
    if (statusText() === BROWSER_WAIT_STATUS) setStatus(isLinked(status) ? 'Connected to Mirevolt Cloud!' : '');
    await updateCloudButton();
  }

  // Back in the window: a wait that is over by its time, or by a link now made, ends here.
  async function recheckBrowserWait() {
    if (!browserWait) return;
    if (Date.now() >= browserWait.deadline) return closeEndedWait();
    const status = await invoke('get_cloud_status').catch(() => null);
    if (browserWait && isLinked(status)) await closeEndedWait();
  }

  async function cancelLink() {
    try {
      await invoke('cloud_sign_out');
    } catch (err) {
      setStatus(`Cloud error: ${errorText(err)}`);
      return;
    }
    endBrowserWait();
    setStatus(CANCELLED_STATUS);
    await updateCloudButton();
  }

  async function updateCloudButton() {
    const status = await loadOr('Reading the cloud status', () => invoke('get_cloud_status'), LOAD_FAILED, setStatus);
    if (status === LOAD_FAILED) return;
    const view = cloudButtonView(status, { cancellable: browserWait?.cancellable === true });
    const btn = button();
    if (!btn) return;
    btn.classList.toggle('connected', view.connected);
    btn.title = view.title;
    const label = getById('cloudBtnLabel');
    if (label) label.textContent = view.label;
  }

  function closeCloudDropdown() {
    dropdownOpen = false;
    dropdown()?.classList.remove('open');
  }

  function openDropdown(status) {
    const el = dropdown();
    if (!el) return;
    el.innerHTML = cloudDropdownHtml(status, esc);
    for (const item of el.querySelectorAll('[data-cloud-action]')) {
      item.addEventListener('click', (e) => {
        e.stopPropagation();
        DROPDOWN_ACTIONS[item.dataset.cloudAction]?.();
      });
    }
    dropdownOpen = true;
    el.classList.add('open');
  }

  async function unlink() {
    try {
      await invoke('cloud_sign_out');
    } catch (err) {
      // The dropdown stays open for another try; the status line is left as it was.
      console.error('cloud_sign_out', err);
      return;
    }
    closeCloudDropdown();
    await updateCloudButton();
    setStatus('Unlinked from Mirevolt Cloud');
  }

  async function openDashboard() {
    closeCloudDropdown();
    try {
      await openUrl(`${CLOUD_BASE_URL}/dashboard`);
    } catch (err) {
      setStatus(`Cloud error: ${errorText(err)}`);
    }
  }

  const DROPDOWN_ACTIONS = {
    link: () => cloudSignIn(),
    dashboard: () => openDashboard(),
    unlink: () => unlink(),
  };

  async function cloudSignIn() {
    endBrowserWait();
    closeCloudDropdown();
    const btn = button();
    if (btn) btn.style.opacity = '0.5';
    setStatus('Linking to Mirevolt Cloud...');
    try {
      const flow = await invoke('cloud_sign_in');
      setStatus('Opening browser...');
      const os = detectDesktopOs();
      const status = await invoke('get_cloud_status').catch(() => null);
      const query = deviceLinkQuery({ port: flow?.port, nonce: flow?.nonce, os, instanceId: status?.instanceId });
      await openUrl(`${CLOUD_BASE_URL}/auth/device?${query}`);
      setStatus(BROWSER_WAIT_STATUS);
      beginBrowserWait(status);
      await updateCloudButton();
    } catch (err) {
      setStatus(`Cloud linking failed: ${errorText(err)}`);
    } finally {
      if (btn) btn.style.opacity = '';
    }
  }

  async function onButtonClick(e) {
    e.stopPropagation();
    if (browserWait?.cancellable) {
      await cancelLink();
      return;
    }
    let status;
    try {
      status = await invoke('get_cloud_status');
    } catch (err) {
      setStatus(`Cloud error: ${errorText(err)}`);
      return;
    }
    if (!isLinked(status)) {
      await cloudSignIn();
      return;
    }
    if (dropdownOpen) closeCloudDropdown();
    else openDropdown(status);
  }

  button()?.addEventListener('click', onButtonClick);
  globalThis.addEventListener?.('focus', () => recheckBrowserWait());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') recheckBrowserWait();
  });
  document.addEventListener('click', (e) => {
    if (!dropdownOpen) return;
    if (dropdown()?.contains(e.target) || button()?.contains(e.target)) return;
    closeCloudDropdown();
  });

  const reactions = {
    [DEVICE_LINK_EVENTS.complete]: () => setStatus('Connected to Mirevolt Cloud!'),
    [DEVICE_LINK_EVENTS.timeout]: () => setStatus('Cloud sign-in timed out'),
    [DEVICE_LINK_EVENTS.keyring]: () => setStatus(KEYRING_WAIT_STATUS),
    [DEVICE_LINK_EVENTS.error]: (payload) => setStatus(`Cloud sign-in failed: ${errorText(payload)}`),
    [DEVICE_LINK_EVENTS.revoked]: (payload) => {
      const message = revokedMessage(payload);
      setStatus(message);
      onSessionRevoked?.(message);
    },
  };
  for (const [name, react] of Object.entries(reactions)) {
    Promise.resolve(
      listen(name, (event) => {
        // Each of them means the browser's part is over.
        endBrowserWait();
        react(event?.payload);
        updateCloudButton();
      }),
    ).catch((err) => console.error(`listen ${name}`, err));
  }

  return { updateCloudButton, closeCloudDropdown, cloudSignIn };
}
