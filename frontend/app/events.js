// Page wiring: the title bar, menus, sidebar, global shortcuts and the quit flows.
import { invoke, listen, getCurrentWindow } from '../bridge/bridge.js';
import { $, setStatus, devicesFeature, panels, zoomedTermId, isMobile, setSearchQuery, setDetailDirty, filterChildren } from '../shared/state.js';
import { inTerminalView, pageShortcut } from '../shared/keys.js';
import { menuKey, wireMenus } from './menus.js';
import { joinShellTokens, rawToken } from '../shared/agent-shell.js';
import { runningCounts, runningText } from './running.js';
import { switchSection } from '../features/navigation.js';
import { sectionIds } from '../features/sections.js';
import { loadSessions, newSession, onAgentChanged, renderSessions, renderAgentPicker } from '../features/sessions/index.js';
import {
  checkGridSpace,
  fitAllTerminals,
  focusTerminal,
  focusedPanel,
  getAgentFlags,
  hideSidebar,
  isSidebarHidden,
  requestClosePanel,
  saveOpenSessions,
  spawnTerminal,
  startAutoRefresh,
  stopAutoRefresh,
  toggleSidebar,
  unzoom,
  zoomFocused,
} from '../features/terminals/index.js';
import {
  browseFolder,
  closeDetail,
  initAgentMenu,
  isDetailOpen,
  loadAgentConfig,
  loadGithub,
  loadProject,
  openFolderNewWindow,
  saveDetail,
  toggleSkipPerms,
} from '../features/settings/index.js';
import { initCommandPaletteInput, openCommandPalette } from '../ui/components.js';
import { focusNewSessionInput, wireSidebarTabs } from '../features/settings/sidebar-tabs.js';
import { closeOverlay, initOverlays, openOverlayId, toggleOverlay } from '../ui/overlays.js';

function errorText(err) {
  if (err === null || err === undefined) return 'Unknown error';
  return err instanceof Error ? err.message : String(err);
}

// Runs one handler; a failure (thrown or rejected) goes to the status line.
function report(label, fn) {
  try {
    Promise.resolve(fn()).catch((err) => setStatus(`${label} failed: ${errorText(err)}`));
  } catch (err) {
    setStatus(`${label} failed: ${errorText(err)}`);
  }
}

function on(id, type, handler) {
  $(id)?.addEventListener(type, handler);
}

export function quitQuestion(counts) {
  return `${runningText(counts)} still running. Quit anyway?`;
}

async function confirmAndQuit(counts) {
  if (counts.agents + counts.terminals >= 1 && !window.confirm(quitQuestion(counts))) return;
  await invoke('quit_app');
}

async function exitFromMenu() {
  await confirmAndQuit(runningCounts(await invoke('list_running_terminals')));
}

// The tray (or the window's close without a tray) sends the count of terminals; their kinds
// come from the list, or all count as terminals when it cannot be read.
async function trayQuitCounts(count) {
  try {
    const list = await invoke('list_running_terminals');
    if (Array.isArray(list) && list.length === count) return runningCounts(list);
  } catch (err) {
    console.error(err);
  }
  return { agents: 0, terminals: count };
}

async function onTrayQuit(count) {
  const win = getCurrentWindow();
  try {
    await win.show();
    await win.setFocus();
  } catch (err) {
    console.error(err);
  }
  await confirmAndQuit(await trayQuitCounts(Number(count) || 0));
}

// On a narrow screen the sidebar is a drawer over the page.
function drawerOpen() {
  return isMobile() && !isSidebarHidden();
}

const GITHUB_REFRESH_MS = 60000;
const DEVICES_REFRESH_MS = 30000;

const loadDevices = () => report('Devices', () => devicesFeature?.loadDevices());

// What opening a sidebar section loads.
const SECTION_LOADS = {
  secAgentConfig: () => report('Agent configuration', () => loadAgentConfig()),
  secProject: () => report('Project', () => loadProject()),
  secDevices: () => {
    report('Devices', () => devicesFeature?.updateDevicesVisibility());
    startAutoRefresh('secDevices', loadDevices, DEVICES_REFRESH_MS);
  },
  secGithub: () => {
    report('GitHub', () => loadGithub());
    startAutoRefresh('secGithub', () => report('GitHub', () => loadGithub()), GITHUB_REFRESH_MS);
  },
};

function wireSidebar() {
  on('sidebarCollapseBtn', 'click', () => toggleSidebar());
  on('sidebarShowTab', 'click', () => toggleSidebar());
  // A press outside the open drawer closes it (pointerdown: before the click that opens it).
  document.addEventListener('pointerdown', (e) => {
    if (!drawerOpen()) return;
    if (e.target.closest('#sidebar, #sidebarShowTab, #menuToggleSidebar')) return;
    hideSidebar();
  });
  for (const section of document.querySelectorAll('.sb-section')) {
    section.querySelector('.sb-section-header')?.addEventListener('click', (e) => {
      if (e.target.closest('button')) return;
      if (!section.classList.toggle('open')) stopAutoRefresh(section.id);
      else SECTION_LOADS[section.id]?.();
    });
  }
  on('btnRefreshGithub', 'click', (e) => {
    e.stopPropagation();
    report('GitHub', () => loadGithub());
  });
  on('btnRefreshDevices', 'click', (e) => {
    e.stopPropagation();
    loadDevices();
  });
  on('btnRefresh', 'click', (e) => {
    e.stopPropagation();
    report('Refresh', () => loadSessions());
  });
}

// Shows the children of a list whose name contains the filter.
async function startGlobalSession(input) {
  const name = input.value.trim();
  if (!name || !checkGridSpace()) return;
  input.value = '';
  const cfg = await invoke('get_config');
  const { flagTokens } = await getAgentFlags();
  const command = await joinShellTokens([rawToken('claude'), ...flagTokens]);
  await spawnTerminal(null, name, cfg?.workspaceRoot ?? '', command);
  setTimeout(() => report('Loading sessions', () => loadSessions()), 3000);
}

// Escape: the open overlay, else the narrow drawer, else the zoom. Answers whether it acted.
function onEscape() {
  const overlay = openOverlayId();
  if (overlay) closeOverlay(overlay);
  else if (drawerOpen()) hideSidebar();
  else if (zoomedTermId) unzoom();
  else if (isDetailOpen()) closeDetail();
  else return false;
  return true;
}

// While an overlay is open only the keys that close it or switch to another overlay act.
const OVERLAY_KEYS = new Set(['cheatsheet', 'palette', 'refresh']);

const ACTIONS = {
  cheatsheet: () => toggleOverlay('cheatsheet'),
  refresh: () => report('Loading sessions', () => loadSessions()),
  save: () => report('Saving', () => saveDetail()),
  newSession: () => focusNewSessionInput(),
  closePanel: () => {
    const panel = focusedPanel();
    if (panel) report('Close terminal', () => requestClosePanel(panel.key));
  },
  search: () => focusedPanel()?.openSearch(),
  palette: () => openCommandPalette(),
};

function runShortcut(name) {
  const [kind, arg] = name.split(':');
  if (kind === 'focus') {
    const panel = panels[Number(arg) - 1];
    if (panel) focusTerminal(panel.key);
  } else if (kind === 'section') {
    switchSection(sectionIds()[Number(arg) - 1]);
  } else {
    ACTIONS[kind]();
  }
}

function onKeyDown(e) {
  // A terminal view keeps Escape for its program; the page acts on it only from elsewhere.
  const name = pageShortcut(e, { inTerminal: inTerminalView(e.target) });
  if (!openOverlayId() && menuKey(e, name)) {
    e.preventDefault();
    return;
  }
  if (!name || name === 'menu') return;
  // An Escape in the palette's own input is handled there.
  if (name === 'escape' && e.target === $('cpInput')) return;
  if (name === 'escape') {
    // Handled here, the key's keypress (WebKit sends one for Escape) must not reach the
    // terminal that gets the focus back.
    if (onEscape()) e.preventDefault();
    return;
  }
  e.preventDefault();
  if (openOverlayId() && !OVERLAY_KEYS.has(name)) return;
  runShortcut(name);
}

export function setupDOMEvents() {
  const win = getCurrentWindow();
  on('btnMin', 'click', () => report('Minimize', () => win.minimize()));
  on('btnMax', 'click', () =>
    report('Maximize', () => win.isMaximized().then((max) => (max ? win.unmaximize() : win.maximize()))),
  );
  // The window's own close: it hides where a tray icon can bring it back, else it quits.
  on('btnClose', 'click', () => report('Close', () => win.close()));

  wireMenus();
  on('menuOpenFolder', 'click', () => report('Open Folder', () => browseFolder()));
  on('menuOpenNewWindow', 'click', () => report('Open Folder in New Window', () => openFolderNewWindow()));
  on('menuExit', 'click', () => report('Exit', () => exitFromMenu()));
  initAgentMenu();

  wireSidebar();
  // An open agent configuration section follows the picked agent.
  onAgentChanged(() => {
    if ($('secAgentConfig')?.classList.contains('open')) SECTION_LOADS.secAgentConfig();
  });
  renderAgentPicker();
  on('taskInput', 'keydown', (e) => {
    if (e.key === 'Enter') report('New session', () => newSession());
  });
  on('sessionSearch', 'input', (e) => {
    setSearchQuery(e.target.value.trim().toLowerCase());
    renderSessions();
  });

  wireSidebarTabs();
  on('projectSearch', 'input', (e) => filterChildren('projectsTabList', e.target.value));
  on('fileSearch', 'input', (e) => filterChildren('filesTabList', e.target.value));
  on('globalSessionInput', 'keydown', (e) => {
    if (e.key === 'Enter') report('New session', () => startGlobalSession(e.target));
  });
  on('globalSessionsHeader', 'click', () => {
    const open = $('globalSessionsHeader').classList.toggle('open');
    const list = $('globalSessionsList');
    if (list) list.style.display = open ? '' : 'none';
  });

  on('gridRoomZoom', 'click', () => zoomFocused());

  on('cheatsheetClose', 'click', () => closeOverlay('cheatsheet'));
  on('cheatsheet', 'click', (e) => {
    if (e.target === e.currentTarget) closeOverlay('cheatsheet');
  });

  on('detailClose', 'click', () => closeDetail());
  on('detailSave', 'click', () => report('Saving', () => saveDetail()));
  on('skipToggle', 'click', () => report('Skip permissions', () => toggleSkipPerms()));
  on('detailContent', 'input', () => {
    setDetailDirty(true);
    $('detailSave')?.classList.add('dirty');
  });

  initOverlays();
  document.addEventListener('keydown', onKeyDown);

  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(fitAllTerminals, 100);
  });
  window.addEventListener('beforeunload', saveOpenSessions);

  report('Quit subscription', () => listen('tray-quit-requested', (e) => report('Quit', () => onTrayQuit(e?.payload))));

  initCommandPaletteInput();
}
