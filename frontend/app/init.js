// Start-up: loads the feature modules, hands them what they need, and runs the start-up sequence.
import { invoke, listen, openUrl, appApi } from '../bridge/bridge.js';
import * as S from './state.js';
import { $, esc, escErr, setStatus, detectDesktopOs } from './state.js';
import { setupDOMEvents, _bindFeatures as bindEvents } from './events.js';
import {
  switchSection,
  updateNavVisibility,
  initNavRail,
  setOnSectionChange,
  getActiveSection,
  _bindAccess,
} from '../features/navigation.js';
import { updateContextBar } from '../features/context-bar.js';

// Feature modules, one line each. Each loads on its own, so one that fails to load leaves the
// others running; their exports are found by name (feature, callFeature).
const FEATURE_MODULES = [
  '../ui/components.js',
  '../features/terminals.js',
  '../features/sessions.js',
];

const loadFailures = [];
const modules = (
  await Promise.all(
    FEATURE_MODULES.map((path) =>
      import(path).catch((err) => {
        console.error(`failed to load ${path}`, err);
        loadFailures.push(path.replace(/^\.\.\//, ''));
        return null;
      }),
    ),
  )
).filter(Boolean);

// An exported member of any loaded feature module, or undefined.
export function featureValue(name) {
  for (const m of modules) if (name in m) return m[name];
  return undefined;
}

export function feature(name) {
  const fn = featureValue(name);
  return typeof fn === 'function' ? fn : null;
}

// Calls a feature function when its module is loaded; a missing one is skipped.
export function callFeature(name, ...args) {
  const fn = feature(name);
  return fn ? fn(...args) : undefined;
}

const lazy = (name) => (...args) => callFeature(name, ...args);
const lazyAll = (names) => Object.fromEntries(names.map((n) => [n, lazy(n)]));

// Late binding, while the module graph is evaluated (before bootstrap).
function bindModules() {
  callFeature(
    '_bindTerminals',
    lazyAll(['spawnTerminal', 'getAgentFlags', 'checkGridSpace', 'focusTerminal', 'saveOpenSessions']),
  );
  callFeature('_bindWorkstations', lazyAll(['spawnRelayTerminal']));
  callFeature('_bindSettings', {
    ...lazyAll([
      'spawnTerminal',
      'getAgentFlags',
      'checkGridSpace',
      'toggleSidebar',
      'toggleToolbar',
      'updateGridSelector',
      'updateGrid',
      'fitAllTerminals',
      'toggleZoom',
    ]),
    fontSizeSlot: featureValue('fontSizeSlot') ?? { fn: null },
  });
  callFeature(
    '_bindComponents',
    lazyAll([
      'loadSessions',
      'openSession',
      'focusTerminal',
      'toggleSidebar',
      'toggleToolbar',
      'browseFolder',
      'openProviderModal',
      'getApplyFontSize',
    ]),
  );
  _bindAccess({
    canAccessDesktopSection: feature('canAccessDesktopSection'),
    getDeniedDesktopSectionMessage: feature('getDeniedDesktopSectionMessage'),
  });
  bindEvents({ feature, callFeature });
}
bindModules();

function errorText(err) {
  if (err === null || err === undefined) return 'Unknown error';
  return err instanceof Error ? err.message : String(err);
}

// A failed start-up step is reported and the sequence goes on.
async function step(label, fn) {
  try {
    await fn();
  } catch (err) {
    console.error(`start-up: ${label}`, err);
    setStatus(`${label} failed: ${errorText(err)}`);
  }
}

// Runs a step that start-up does not wait for; its failure goes to the status line.
function background(label, fn) {
  const fail = (err) => {
    console.error(label, err);
    setStatus(`${label} failed: ${errorText(err)}`);
  };
  try {
    Promise.resolve(fn()).catch(fail);
  } catch (err) {
    fail(err);
  }
}

export function bootstrap() {
  setInterval(() => callFeature('updateStatusBar'), 1000);
  const start = () => {
    setupDOMEvents();
    initApp();
  };
  // Module evaluation may finish after DOMContentLoaded (the modules load asynchronously).
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
}

export function needsWelcome(cfg) {
  const root = cfg?.workspaceRoot;
  return typeof root !== 'string' || root === '' || root.includes('AppData');
}

export function gridSize(value, fallback) {
  return Number.isInteger(value) && value > 0 ? value : fallback;
}

const AGENTS = ['claude', 'codex', 'gemini', 'terminal'];

// ---- cross-client terminal sync ----

function panelShows(termId) {
  return S.panels.some((p) => !p.isRelay && p.termId === termId);
}

// Whether a "pty-created" from another client should get a panel in this window.
export function shouldAttachCreated(payload, panels, ownIds, spawning) {
  const id = payload?.id;
  if (!id) return false;
  if (ownIds.has(id) || spawning) return false;
  if (panels.some((p) => !p.isRelay && p.termId === id)) return false;
  const sid = payload.sessionId;
  if (sid && panels.some((p) => p.sessionId === sid)) return false;
  return true;
}

async function onPtyCreated(payload) {
  if (!shouldAttachCreated(payload, S.panels, S.locallyCreatedTermIds, S.localSpawnInProgress)) return;
  await callFeature(
    'spawnTerminal',
    payload.sessionId || null,
    payload.name || 'Terminal',
    payload.cwd || '',
    payload.command || '',
    payload.id,
  );
}

function onPtyDestroyed(payload) {
  const id = payload?.id;
  if (!id) return;
  const rec = S.panels.find((p) => !p.isRelay && p.termId === id);
  if (!rec) return;
  for (const key of ['unlisten', 'unlistenExit', 'unlistenDrop', 'unlistenDragOver', 'unlistenDragLeave']) {
    try {
      if (typeof rec[key] === 'function') rec[key]();
    } catch (err) {
      console.error(err);
    }
  }
  try {
    rec.terminal?.dispose?.();
  } catch (err) {
    console.error(err);
  }
  rec.panel?.remove?.();
  const idx = S.panels.indexOf(rec);
  if (idx >= 0) S.panels.splice(idx, 1);
  const key = rec.key ?? rec.termId;
  if (S.zoomedTermId === key || S.zoomedTermId === id) {
    S.setZoomedTermId(null);
    $('termGrid')?.classList.remove('zoomed');
  }
  if (S.focusedTermId === key || S.focusedTermId === id) {
    const next = S.panels[0] || null;
    S.setFocusedTermId(next ? (next.key ?? next.termId) : null);
    for (const p of S.panels) p.panel?.classList?.toggle('focused', p === next);
  }
  callFeature('updateGrid');
  callFeature('renderSessions');
}

// ---- connected devices ----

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

// ---- sections ----

const SECTION_LOADS = {
  workstations: ['loadWorkstations'],
  dispatch: ['loadWorkstations', 'loadDispatches', 'loadFleet'],
  approvals: ['loadApprovals'],
  governance: ['loadControllers', 'loadAudit'],
  organization: ['loadOrganization'],
};

// Reloads the active section's data, one load after the other.
async function reloadActiveSection() {
  for (const name of SECTION_LOADS[getActiveSection()] || []) {
    try {
      await callFeature(name);
    } catch (err) {
      console.error(err);
    }
  }
}

function onSectionChange(section, previous) {
  if (previous === 'workstations' || previous === 'dispatch') callFeature('stopWorkstationsRefresh');
  if (previous === 'approvals') callFeature('stopApprovalsRefresh');
  if (previous === 'governance') {
    callFeature('stopControllersRefresh');
    callFeature('stopAuditRefresh');
  }
  const run = (name) => background(name, () => callFeature(name));
  switch (section) {
    case 'workstations':
      run('loadWorkstations');
      callFeature('startWorkstationsRefresh');
      break;
    case 'dispatch':
      run('loadWorkstations');
      run('loadDispatches');
      run('loadFleet');
      callFeature('startWorkstationsRefresh');
      break;
    case 'approvals':
      run('loadApprovals');
      callFeature('startApprovalsRefresh');
      break;
    case 'governance':
      run('loadAudit');
      run('loadControllers');
      callFeature('startControllersRefresh');
      callFeature('startAuditRefresh');
      break;
    case 'organization':
      run('loadOrganization');
      break;
    case 'local':
      setTimeout(() => callFeature('fitAllTerminals'), 50);
      break;
  }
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

async function onControllerAuthComplete() {
  await refreshContextAndNav();
  if (getActiveSection() === 'local') switchSection('workstations');
  await reloadActiveSection();
}

// ---- end-to-end harness ----

async function installE2E() {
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
      await reloadActiveSection();
    },
    async clearFixture() {
      await invoke('clear_e2e_fixture');
      await refreshContextAndNav();
      switchSection('local');
    },
    async refresh(section = null) {
      if (section) switchSection(section);
      await reloadActiveSection();
    },
    switchSection,
    getActiveSection: () => S.activeSection,
  };
  try {
    Object.defineProperty(globalThis, '__MIREVOLT_E2E__', { value: Object.freeze(harness), configurable: true });
  } catch (err) {
    console.error(err);
  }
}

// ---- the sequence ----

export async function initApp() {
  const remote = document.body.classList.contains('remote-mode');
  if (loadFailures.length) setStatus(`Failed to load ${loadFailures.join(', ')}`);
  let cfg = {};
  let haveConfig = false;

  await step('Reading the configuration', async () => {
    cfg = (await invoke('get_config')) || {};
    haveConfig = true;
  });

  // Without a configuration the workspace root is unknown, not empty: no welcome then.
  if (haveConfig && needsWelcome(cfg)) {
    await step('Choosing a workspace', async () => {
      const showWelcome = feature('showWelcome');
      if (!showWelcome) {
        $('welcomeOverlay')?.classList.add('visible');
        return;
      }
      await showWelcome();
      cfg = (await invoke('get_config')) || cfg;
    });
  }

  await step('Applying the configuration', async () => {
    const path = $('folderPath');
    if (path) path.textContent = cfg.workspaceRoot || '';
    $('skipDot')?.classList.toggle('on', cfg.skipPermissions === true);
    S.setGridCols(gridSize(cfg.gridCols, 3));
    S.setGridRows(gridSize(cfg.gridRows, 2));
    callFeature('updateGridSelector');
    callFeature('updateGrid');
    await callFeature('initPinButton', cfg);
  });

  await step('Detecting agents', async () => {
    try {
      const agents = await invoke('detect_installed_agents_cmd');
      if (agents && typeof agents === 'object') S.setInstalledAgents(agents);
    } catch {
      // keeps the initial value
    }
    if (AGENTS.includes(cfg.defaultAgent)) S.setSelectedAgent(cfg.defaultAgent);
    await callFeature('renderAgentPicker');
    await callFeature('updateProviderStatuses');
    const input = $('taskInput');
    if (input) input.placeholder = `New ${S.agentNames[S.selectedAgent]} session...`;
  });

  await step('Opening terminals', async () => {
    if (!remote) {
      await callFeature('restoreOpenSessions', cfg);
      return;
    }
    await callFeature('loadSessions');
    let running;
    try {
      running = await invoke('list_running_terminals');
    } catch {
      return;
    }
    for (const t of Array.isArray(running) ? running : []) {
      if (!t?.id || panelShows(t.id)) continue;
      try {
        await callFeature('spawnTerminal', null, t.name || 'Terminal', t.cwd || '', t.command || '', t.id);
      } catch {
        return;
      }
    }
  });

  await step('Subscribing to terminal events', async () => {
    await listen('pty-created', (e) => background('Attaching a terminal', () => onPtyCreated(e?.payload)));
    await listen('pty-destroyed', (e) => onPtyDestroyed(e?.payload));
  });

  await step('Subscribing to device events', async () => {
    await listen('client-connected', (e) => onClientConnected(e?.payload));
    await listen('client-disconnected', (e) => onClientDisconnected(e?.payload));
  });

  background('Opening the default tab', () => callFeature('initDefaultTab'));
  setInterval(() => background('Reloading sessions', () => callFeature('loadSessions', true)), 30000);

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

  await step('Starting remote access and cloud features', async () => {
    const devices = await callFeature('initDevicesFeature', {
      invoke,
      listen,
      openUrl,
      getById: $,
      setStatus,
      esc,
      onRequestSignIn: () => $('btnCloud')?.click(),
    });
    const remoteAccess = await callFeature('initRemoteAccessFeature', {
      invoke,
      openUrl,
      getById: $,
      setStatus,
      esc,
      escErr,
      drawQrCode: lazy('drawQrCode'),
    });
    await callFeature('initCloudFeature', {
      invoke,
      listen,
      openUrl,
      getById: $,
      setStatus,
      esc,
      detectDesktopOs,
      onSessionRevoked: (reason) => {
        S.devicesFeature?.updateDevicesVisibility?.();
        if (reason) alert(reason);
      },
    });
    S.setDevicesFeature(devices ?? null);
    S.setRemoteAccessFeature(remoteAccess ?? null);
    await remoteAccess?.init?.();
    await devices?.updateDevicesVisibility?.();
  });

  await step('Starting the control centre', async () => {
    initNavRail();
    for (const name of [
      'initWorkstationsView',
      'initDispatchView',
      'initFleetView',
      'initApprovalsView',
      'initControllersView',
      'initOrganizationView',
      'initAuditView',
    ]) {
      try {
        await callFeature(name);
      } catch (err) {
        console.error(err);
        setStatus(`${name} failed: ${errorText(err)}`);
      }
    }
  });

  setOnSectionChange(onSectionChange);
  refreshContextAndNav();

  await step('Subscribing to cloud events', async () => {
    await listen('cloud-auth-complete', () => refreshContextAndNav());
    await listen('cloud-session-revoked', () => refreshContextAndNav());
  });

  await step('Subscribing to controller sign-in', async () => {
    await callFeature('listenControllerAuth', {
      listen,
      onComplete: () => background('Controller sign-in', () => onControllerAuthComplete()),
      onError: (payload) => {
        if (payload !== undefined && payload !== null) setStatus(`Controller sign-in failed: ${errorText(payload)}`);
        refreshContextAndNav();
      },
      onTimeout: () => {
        setStatus('Controller sign-in timed out');
        refreshContextAndNav();
      },
    });
  });

  background('Loading approvals', () => callFeature('loadApprovals'));
  await installE2E();

  const version = $('statusVersion');
  if (typeof appApi?.getVersion === 'function') {
    Promise.resolve(appApi.getVersion())
      .then((v) => {
        if (version && v) version.textContent = `v${v}`;
      })
      .catch(() => {});
  }
  version?.addEventListener('click', () => background('Update check', () => callFeature('checkForUpdates', true)));

  background('Update check', () => callFeature('checkForUpdates', false));
  callFeature('startUpdatePolling');
}
