// Start-up: hands the feature modules that would import each other in a cycle what they need,
// then runs the start-up sequence.
import { invoke, listen, openUrl, appApi, reportDrawn } from '../bridge/bridge.js';
import {
  $,
  esc,
  escErr,
  errorText,
  setStatus,
  detectDesktopOs,
  devicesFeature,
  setDevicesFeature,
  setRemoteAccessFeature,
  agentNames,
  activeSection,
  selectedAgent,
  setGridCols,
  setGridRows,
  setInstalledAgents,
  setSelectedAgent,
  inRemoteBrowser,
} from '../shared/state.js';
import { setupDOMEvents } from './events.js';
import { markUnavailable } from '../shared/unavailable.js';
import { loadOr } from '../shared/load.js';
import { initViews, onSectionChange, reloadView } from './views.js';
import { AGENTS } from '../shared/agent-shell.js';
import { initRemoteAccessFeature } from '../features/remote-access.js';
import { initCloudFeature } from '../features/cloud.js';
import { initDevicesFeature } from '../features/devices.js';
import { CONTROLLER_KEYRING_WAIT_STATUS, listenControllerAuth } from '../features/controller.js';
import { switchSection, updateNavVisibility, initNavRail, setOnSectionChange, getActiveSection } from '../features/navigation.js';
import { updateContextBar } from '../features/context-bar.js';
import { _bindWorkstations } from '../features/workstations/index.js';
import { _bindComponents, drawQrCode } from '../ui/components.js';
import { focusNewSessionInput, showProjectsTab, showSidebarTab } from '../features/settings/sidebar-tabs.js';
import {
  _bindSettings,
  browseFolder,
  checkForUpdates,
  initDefaultTab,
  initPinButton,
  openProviderModal,
  showWelcome,
  startUpdatePolling,
} from '../features/settings/index.js';
import {
  _bindTerminals,
  listenExportOutcome,
  loadSessions,
  openSession,
  renderAgentPicker,
  restoreOpenSessions,
  updateProviderStatuses,
} from '../features/sessions/index.js';
import {
  checkGridSpace,
  fitAllTerminals,
  focusTerminal,
  fontSizeSlot,
  getAgentFlags,
  getApplyFontSize,
  initNarrowBrowser,
  listenTerminalEvents,
  saveOpenSessions,
  spawnRelayTerminal,
  spawnTerminal,
  toggleSidebar,
  toggleToolbar,
  toggleZoom,
  updateGrid,
  updateGridSelector,
  updateStatusBar,
} from '../features/terminals/index.js';

// Late binding, while the module graph is evaluated (before bootstrap).
_bindTerminals({ spawnTerminal, getAgentFlags, checkGridSpace, focusTerminal, saveOpenSessions });
_bindWorkstations({ spawnRelayTerminal });
_bindSettings({
  spawnTerminal,
  getAgentFlags,
  checkGridSpace,
  toggleSidebar,
  toggleToolbar,
  updateGridSelector,
  updateGrid,
  fitAllTerminals,
  toggleZoom,
  fontSizeSlot,
});
_bindComponents({
  loadSessions,
  openSession,
  focusTerminal,
  toggleSidebar,
  toggleToolbar,
  browseFolder,
  openProviderModal,
  getApplyFontSize,
  focusNewSessionInput,
  showSidebarTab,
  showProjectsTab,
});

function fail(label, err) {
  console.error(label, err);
  setStatus(`${label} failed: ${errorText(err)}`);
}

// A failed start-up step is reported and the sequence goes on.
async function step(label, fn) {
  try {
    await fn();
  } catch (err) {
    fail(label, err);
  }
}

// A step that start-up does not wait for; its failure goes to the status line.
function background(label, fn) {
  step(label, fn);
}

export function bootstrap() {
  setInterval(updateStatusBar, 1000);
  const start = () => {
    setupDOMEvents();
    initApp();
  };
  // The page's module script runs before DOMContentLoaded; a later load starts at once.
  if (document.readyState === 'complete') start();
  else document.addEventListener('DOMContentLoaded', start, { once: true });
}

export function needsWelcome(cfg) {
  const root = cfg?.workspaceRoot;
  return typeof root !== 'string' || root === '' || root.includes('AppData');
}

export function gridSize(value, fallback) {
  return Number.isInteger(value) && value > 0 ? value : fallback;
}

const connectedDevices = new Map();

export function connectedDevicesHtml(devices) {
  if (devices.size === 0) return '<div class="connected-empty">No devices connected</div>';
  let html = '';
  for (const [clientId, d] of devices) {
    html +=
      `<div class="connected-device"><span class="connected-device-dot">\u25CF</span>` +
      `<span class="connected-device-name">${esc(d.deviceName)}</span>` +
      `<span class="connected-device-ip">${esc(d.ip)}</span>` +
      `<button class="connected-device-kick" data-client-id="${esc(clientId)}">Kick</button></div>`;
  }
  return html;
}

function renderConnectedDevices() {
  const list = $('connectedDevicesList');
  if (!list) return;
  list.innerHTML = connectedDevicesHtml(connectedDevices);
  for (const btn of list.querySelectorAll('.connected-device-kick')) {
    btn.addEventListener('click', () => {
      invoke('kick_client', { clientId: btn.dataset.clientId }).catch(() => {});
    });
  }
}

function onClientConnected(payload) {
  if (!payload?.clientId) return;
  connectedDevices.delete(payload.clientId);
  connectedDevices.set(payload.clientId, {
    deviceName: payload.deviceName ?? '',
    ip: payload.ip ?? '',
    connectedAt: payload.connectedAt ?? null,
  });
  renderConnectedDevices();
}

function onClientDisconnected(payload) {
  if (!payload?.clientId) return;
  connectedDevices.delete(payload.clientId);
  renderConnectedDevices();
}

// The context bar first: the access rules read the controller context it sets.
async function refreshContextAndNav() {
  try {
    await updateContextBar();
  } catch (err) {
    console.error(err);
  }
  updateNavVisibility();
}

// A finished controller sign-in leaves the local workspace for the workstations section and
// reloads whatever section is shown.
async function onControllerSignedIn() {
  await refreshContextAndNav();
  if (getActiveSection() === 'local') switchSection('workstations');
  await reloadView(getActiveSection());
}

function listenControllerSignIn() {
  return listenControllerAuth({
    listen,
    onComplete: () => background('Controller sign-in', onControllerSignedIn),
    onError: (payload) => {
      setStatus(`Controller sign-in failed: ${errorText(payload)}`);
      refreshContextAndNav();
    },
    onTimeout: () => {
      setStatus('Controller sign-in timed out');
      refreshContextAndNav();
    },
    onKeyringWait: () => setStatus(CONTROLLER_KEYRING_WAIT_STATUS),
  });
}

// The cloud link was revoked elsewhere: the DEVICES section shows it and the user is told.
function onSessionRevoked(reason) {
  devicesFeature?.updateDevicesVisibility();
  window.alert(reason);
}

async function installE2E() {
  if (inRemoteBrowser()) return; // the end-to-end commands are the desktop's only
  let runtime;
  try {
    runtime = await invoke('get_e2e_runtime');
  } catch {
    return;
  }
  if (runtime?.enabled !== true) return;
  const harness = {
    async applyFixture(fixture, section = null) {
      await invoke('set_e2e_fixture', { fixture });
      await refreshContextAndNav();
      switchSection(section || getActiveSection());
      await reloadView(getActiveSection());
    },
    async clearFixture() {
      await invoke('clear_e2e_fixture');
      await refreshContextAndNav();
      switchSection('local');
    },
    async refresh(section = null) {
      if (section) switchSection(section);
      await reloadView(getActiveSection());
    },
    switchSection,
    getActiveSection: () => activeSection,
  };
  Object.defineProperty(globalThis, '__MIREVOLT_E2E__', { value: Object.freeze(harness), configurable: true });
}

async function runningTerminals() {
  const running = await loadOr('Listing the running terminals', () => invoke('list_running_terminals'), []);
  return Array.isArray(running) ? running : [];
}

async function attachTerminals(running) {
  for (const t of running) {
    if (!t?.id) continue;
    await spawnTerminal(null, t.name || 'Terminal', t.cwd || '', t.command || '', t.id);
  }
}

// A page loaded again while the program runs (its web process ended) finds the terminals still
// running: their panels come back with their output, and the saved sessions are not started
// a second time.
async function openTerminals(cfg, remote) {
  const running = await runningTerminals();
  if (!remote && !running.length) return restoreOpenSessions(cfg);
  if (remote) await loadSessions();
  else await restoreOpenSessions({ ...cfg, openSessions: [] }); // pins and the list only
  return attachTerminals(running);
}

// Resolves once the screen as it stands has been painted (the timer runs after the frame), or
// soon in a hidden page, which draws no frames.
function nextPaint() {
  return new Promise((resolve) => {
    setTimeout(resolve, 250);
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(resolve, 0));
  });
}

export async function initApp() {
  const remote = document.body.classList.contains('remote-mode');
  markUnavailable();
  initNarrowBrowser();
  // The first screen is drawn before anything is asked of the back end (configuration,
  // agents, sessions, git); the shell starts its tray and cloud link after it too.
  await nextPaint();
  reportDrawn();
  let cfg = {};
  let haveConfig = false;

  await step('Reading the configuration', async () => {
    cfg = (await invoke('get_config')) || {};
    haveConfig = true;
  });

  // Without a configuration the workspace root is unknown, not empty: no welcome then.
  if (haveConfig && needsWelcome(cfg)) {
    await showWelcome();
    cfg = (await loadOr('Reading the configuration', () => invoke('get_config'), null)) || cfg;
  }

  await step('Applying the configuration', async () => {
    const path = $('folderPath');
    if (path) path.textContent = cfg.workspaceRoot || '';
    $('skipDot')?.classList.toggle('on', cfg.skipPermissions === true);
    setGridCols(gridSize(cfg.gridCols, 3));
    setGridRows(gridSize(cfg.gridRows, 2));
    updateGridSelector();
    updateGrid();
    initPinButton(cfg);
  });

  await step('Detecting agents', async () => {
    // A failure keeps the initial value.
    // Not offered through the remote door: a remote browser keeps the initial value.
    const agents = remote ? null : await loadOr('Detecting agents', () => invoke('detect_installed_agents_cmd'), null);
    if (agents && typeof agents === 'object') setInstalledAgents(agents);
    if (AGENTS.includes(cfg.defaultAgent)) setSelectedAgent(cfg.defaultAgent);
    renderAgentPicker();
    updateProviderStatuses();
    const input = $('taskInput');
    if (input) input.placeholder = `New ${agentNames[selectedAgent]} session...`;
  });

  await step('Opening terminals', () => openTerminals(cfg, remote));

  await step('Subscribing to terminal events', () => listenTerminalEvents((err) => fail('Attaching a terminal', err)));

  await step('Subscribing to device events', async () => {
    await listen('client-connected', (e) => onClientConnected(e?.payload));
    await listen('client-disconnected', (e) => onClientDisconnected(e?.payload));
  });

  await step('Subscribing to download events', listenExportOutcome);

  background('Choosing the sidebar tab', initDefaultTab);

  setInterval(() => background('Reloading sessions', () => loadSessions(true)), 30000);

  invoke('get_git_branch')
    .then((branch) => {
      const text = typeof branch === 'string' ? branch : '';
      const el = $('statusBranch');
      if (el) el.textContent = text;
      const sep = $('statusBranchSep');
      if (sep) sep.style.display = text ? '' : 'none';
    })
    .catch(() => {
      const el = $('statusBranch');
      if (el) el.textContent = '';
    });

  invoke('launch_pinned_workspaces').catch(() => {});

  await step('Starting the desktop features', async () => {
    // The DEVICES section's link item starts a link even while the cloud button offers a cancel.
    let cloud = null;
    const onRequestSignIn = () => cloud?.cloudSignIn();
    setDevicesFeature(initDevicesFeature({ invoke, listen, openUrl, getById: $, setStatus, esc, onRequestSignIn }));
    const feature = initRemoteAccessFeature({ invoke, openUrl, getById: $, setStatus, esc, escErr, drawQrCode });
    setRemoteAccessFeature(feature);
    cloud = initCloudFeature({ invoke, listen, openUrl, getById: $, setStatus, esc, detectDesktopOs, onSessionRevoked });
    cloud.updateCloudButton();
    await feature.init();
    await devicesFeature.updateDevicesVisibility();
  });

  await step('Starting the control centre', async () => {
    initNavRail();
    await initViews((section, err) => fail(`The ${section} view`, err));
  });

  setOnSectionChange(onSectionChange);
  background('Refreshing the context bar', refreshContextAndNav);

  await step('Subscribing to cloud events', async () => {
    await listen('cloud-auth-complete', () => refreshContextAndNav());
    await listen('cloud-session-revoked', () => refreshContextAndNav());
  });

  await step('Subscribing to controller sign-in events', listenControllerSignIn);

  await step('End-to-end harness', installE2E);

  // A remote browser has no shell to ask: the version is not read there.
  const version = $('statusVersion');
  if (typeof appApi?.getVersion === 'function') {
    Promise.resolve()
      .then(() => appApi.getVersion())
      .then((v) => {
        if (version && typeof v === 'string' && v) version.textContent = `v${v}`;
      })
      .catch(() => {});
  }
  version?.addEventListener('click', () => checkForUpdates(true));

  // Both do nothing in a remote browser.
  checkForUpdates(false);
  startUpdatePolling();
}
