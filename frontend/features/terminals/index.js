// The terminal area: opening and closing panels, the cross-client terminal sync, the toolbar
// and sidebar toggles, the status bar counts and the sidebar sections' auto-refresh.
import { invoke, listen } from '../../bridge/bridge.js';
import {
  $,
  setStatus,
  errorText,
  isMobile,
  panels,
  focusedTermId,
  detailFilePath,
  termFontSize,
  showToolbar,
  setShowToolbar,
  autoRefreshTimers,
  locallyCreatedTermIds,
  localSpawnInProgress,
  setLocalSpawnInProgress,
} from '../../shared/state.js';
import { pageShortcut } from '../../shared/keys.js';
import { loadTodos } from '../../ui/components.js';
import { agentFlagTokens } from '../../shared/agent-shell.js';
import { loadOr, saveConfigKeys } from '../../shared/load.js';
import { renderSessions } from '../sessions/index.js';
import { countText, localPanelKey, remoteTerminalId } from '../terminal-logic.js';
import { Panel } from './panel.js';
import { RelayPanel } from './relay-panel.js';
import { loadEmulator } from './emulator.js';
import {
  addToGrid,
  checkGridSpace,
  dropFromGrid,
  findPanel,
  fitAllTerminals,
  focusTerminal,
  focusedPanel,
  movePanel,
  setFocused,
  toggleZoom,
  unzoom,
  updateGrid,
  updateGridSelector,
  zoomFocused,
} from './grid.js';

export {
  checkGridSpace,
  fitAllTerminals,
  focusTerminal,
  focusedPanel,
  toggleZoom,
  unzoom,
  updateGrid,
  updateGridSelector,
  zoomFocused,
};

// Keys of panels being opened, so two quick openings never give one terminal two panels.
const opening = new Set();
let spawnsInFlight = 0;

function trayTooltip() {
  invoke('update_tray_tooltip').catch(() => {});
}

// The page's shortcuts leave the view; Escape stays with the terminal's program.
function keyFilter(e) {
  return pageShortcut(e, { inTerminal: true, fileOpen: !!detailFilePath }) !== null;
}

function panelHost() {
  return {
    fontSize: termFontSize,
    showToolbar,
    isFocused: (p) => focusedTermId === p.key,
    focus: setFocused,
    close: (p) => closePanel(p.key),
    requestClose: (p) => requestClosePanel(p.key).catch((err) => setStatus(`Close terminal failed: ${err}`)),
    zoom: (p) => toggleZoom(p.key),
    renamed: () => saveOpenSessions(),
    reorder: movePanel,
    toggleToolbar,
    keyFilter,
  };
}

async function openLocalPanel(termId, sessionId, name, cwd, attach) {
  const panel = new Panel(termId, sessionId, name, cwd, panelHost());
  const empty = $('termEmpty');
  if (empty) empty.style.display = 'none';
  panel.mount($('termGrid'));
  try {
    await panel.subscribe();
  } catch {
    panel.release();
    if (!panels.length && empty) empty.style.display = '';
    return null;
  }
  addToGrid(panel);
  loadTodos(termId, panel.todoList);
  updateGrid();
  renderSessions();
  if (!attach) saveOpenSessions();
  focusTerminal(panel.key);
  trayTooltip();
  await panel.replay();
  setStatus(attach ? `Attached to terminal: ${name}` : `Terminal opened: ${name}`);
  return termId;
}

export async function spawnTerminal(sessionId, name, cwd, command, existingTermId) {
  const panelName = name || 'Terminal';
  // The view's library before the terminal: a program started first would run unwatched while
  // it loads, and could end before its panel listens.
  try {
    await loadEmulator();
  } catch (err) {
    setStatus(`Loading the terminal view failed: ${errorText(err)}`);
    return null;
  }
  let termId = existingTermId;
  if (!termId) {
    setStatus('Starting terminal...');
    spawnsInFlight += 1;
    setLocalSpawnInProgress(true);
    try {
      termId = await invoke('pty_spawn', { cwd: cwd || '', command: command || '' });
      locallyCreatedTermIds.add(termId);
    } catch {
      return null;
    } finally {
      spawnsInFlight -= 1;
      if (spawnsInFlight === 0) setLocalSpawnInProgress(false);
    }
  }
  const key = localPanelKey(termId);
  if (findPanel(key) || opening.has(key)) return existingTermId ? null : termId;
  opening.add(key);
  try {
    return await openLocalPanel(termId, sessionId, panelName, cwd, !!existingTermId);
  } finally {
    opening.delete(key);
  }
}

// The one way a panel leaves: released, out of the list, the grid and session list redrawn.
// `endTerminal`: this window closes it (its terminal ends too) rather than learning that it ended.
function removePanel(panel, endTerminal) {
  panel.release();
  if (endTerminal) panel.transport.end();
  dropFromGrid(panel);
  updateGrid();
  renderSessions();
}

// Closing a relay panel ends its session only: no saved sessions or tray count change.
export function closePanel(termId) {
  const panel = findPanel(termId);
  if (!panel) return;
  removePanel(panel, true);
  if (panel.isRelay) return;
  saveOpenSessions();
  trayTooltip();
}

export function closeQuestion(name) {
  return `A program is still running in "${name}". Close it anyway?`;
}

// Closing ends no program: the terminal ended, or it is an idle shell; a relay panel leaves the
// far terminal running. When the service cannot tell, the user is asked.
async function closesIdle(panel) {
  if (panel.isRelay || panel.terminated) return true;
  try {
    const running = await invoke('list_running_terminals');
    const entry = Array.isArray(running) ? running.find((t) => t?.id === panel.termId) : null;
    return !entry || entry.idle !== false;
  } catch {
    return false;
  }
}

const askingToClose = new Set();

// Ctrl+W and the close button: asks first (the same dialog as Exit) while a program runs.
export async function requestClosePanel(termId) {
  const panel = findPanel(termId);
  if (!panel || askingToClose.has(panel.key)) return;
  askingToClose.add(panel.key);
  try {
    if (!(await closesIdle(panel)) && !window.confirm(closeQuestion(panel.name))) {
      if (!panel.closed) panel.terminal.focus();
      return;
    }
    closePanel(panel.key);
  } finally {
    askingToClose.delete(panel.key);
  }
}

function relayInvoke(sessionId, cmd, args) {
  return invoke('relay_client_invoke', { sessionId, cmd, args });
}

// The first running terminal of the instance, else a new login shell there; null without one.
async function openRemoteTerminal(sessionId) {
  const running = await loadOr('Listing the remote terminals', () => relayInvoke(sessionId, 'list_running_terminals', {}), []);
  if (Array.isArray(running) && running.length) return remoteTerminalId(running[0]);
  try {
    return remoteTerminalId(await relayInvoke(sessionId, 'pty_spawn', { cwd: '', command: '' }));
  } catch {
    return null;
  }
}

// Opens a panel on a relay-client session the caller connected; answers whether it did. The
// session stays the caller's when no panel opens (grid full, no terminal id: false with the
// reason in the status line; a failed listen: the error is thrown).
export async function spawnRelayTerminal(sessionId, name, instanceId) {
  if (!checkGridSpace()) return false;
  setStatus(`Starting relay terminal to ${name}...`);
  await loadEmulator();
  const termId = await openRemoteTerminal(sessionId);
  if (!termId) {
    setStatus('Failed to get remote terminal ID');
    return false;
  }
  const panel = new RelayPanel(sessionId, termId, name, instanceId, panelHost());
  const empty = $('termEmpty');
  if (empty) empty.style.display = 'none';
  panel.mount($('termGrid'));
  try {
    await panel.subscribe();
  } catch (err) {
    panel.release();
    if (!panels.length && empty) empty.style.display = '';
    throw err;
  }
  addToGrid(panel);
  updateGrid();
  renderSessions();
  focusTerminal(panel.key);
  setStatus(`Relay terminal opened: ${name}`);
  return true;
}

// Whether a "pty-created" from another client should get a panel in this window.
export function shouldAttachCreated(payload, shown, ownIds, spawning) {
  const id = payload?.id;
  if (!id) return false;
  if (ownIds.has(id) || spawning) return false;
  if (shown.some((p) => !p.isRelay && p.termId === id)) return false;
  const sid = payload.sessionId;
  if (sid && shown.some((p) => p.sessionId === sid)) return false;
  return true;
}

function onPtyCreated(payload) {
  if (!shouldAttachCreated(payload, panels, locallyCreatedTermIds, localSpawnInProgress)) return undefined;
  return spawnTerminal(
    payload.sessionId || null,
    payload.name || 'Terminal',
    payload.cwd || '',
    payload.command || '',
    payload.id,
  );
}

// An ended terminal's id leaves the set of this window's own, which would otherwise grow with
// every terminal opened in a long session.
function onPtyDestroyed(payload) {
  if (!payload?.id) return;
  locallyCreatedTermIds.delete(payload.id);
  const panel = panels.find((p) => !p.isRelay && p.termId === payload.id);
  if (panel) removePanel(panel, false);
}

// Terminals that other clients open or kill; `report` receives a failed attach.
export async function listenTerminalEvents(report) {
  await listen('pty-created', (e) => Promise.resolve(onPtyCreated(e?.payload)).catch(report));
  await listen('pty-destroyed', (e) => onPtyDestroyed(e?.payload));
}

export function saveOpenSessions() {
  const openSessions = panels
    .filter((p) => !p.isRelay && p.sessionId)
    .map((p) => ({ sessionId: p.sessionId, name: p.name, cwd: p.cwd || '' }));
  return saveConfigKeys('Saving the open sessions', { openSessions });
}

export async function getAgentFlags() {
  const cfg = (await invoke('get_config')) || {};
  const settings = (await loadOr('Reading the agent settings', () => invoke('get_agent_settings_cmd'), {})) || {};
  return { cfg, flagTokens: agentFlagTokens(cfg, settings) };
}

// Filled by the View menu's module with its font-size function.
export const fontSizeSlot = { fn: null };

export function getApplyFontSize() {
  return fontSizeSlot.fn;
}

export function stopAutoRefresh(sectionId) {
  const t = autoRefreshTimers.get(sectionId);
  if (t) clearInterval(t);
  autoRefreshTimers.delete(sectionId);
}

// Stops by itself at its first tick after its section was closed.
export function startAutoRefresh(sectionId, fn, intervalMs) {
  stopAutoRefresh(sectionId);
  const t = setInterval(() => {
    if (!$(sectionId)?.classList.contains('open')) {
      stopAutoRefresh(sectionId);
      return;
    }
    fn();
  }, intervalMs);
  autoRefreshTimers.set(sectionId, t);
}

export function toggleToolbar() {
  setShowToolbar(!showToolbar);
  for (const p of panels) {
    p.toolbar?.classList.toggle('hidden', !showToolbar);
    p.toolbarTab?.classList.toggle('visible', !showToolbar);
  }
  $('dotToolbar')?.classList.toggle('on', showToolbar);
  fitAllTerminals();
}

export function isSidebarHidden() {
  return !!$('sidebar')?.classList.contains('hidden');
}

export function toggleSidebar() {
  const sidebar = $('sidebar');
  if (!sidebar) return;
  const hidden = sidebar.classList.toggle('hidden');
  $('sidebarShowTab')?.classList.toggle('visible', hidden);
  $('dotSidebar')?.classList.toggle('on', !hidden);
  fitAllTerminals();
}

export function hideSidebar() {
  if (!isSidebarHidden()) toggleSidebar();
}

export function updateStatusBar() {
  const count = countText(panels.length, 'terminal');
  const running = panels.filter((p) => p.activity?.running).length;
  const runText = running > 0 ? `${running} running` : '';
  const terminals = $('statusTerminals');
  if (terminals) terminals.textContent = count;
  const terminalsSep = terminals?.previousElementSibling;
  if (terminalsSep) terminalsSep.style.display = count ? '' : 'none';
  const node = $('statusRunning');
  if (node) node.textContent = runText;
  const sep = $('statusRunningSep');
  if (sep) sep.style.display = runText ? '' : 'none';
}

// A narrow remote browser starts with the sidebar hidden; a tap on the terminals hides it.
export function initNarrowBrowser() {
  if (!document.body.classList.contains('remote-mode') || !isMobile()) return;
  hideSidebar();
  $('terminalArea')?.addEventListener('click', hideSidebar);
}
