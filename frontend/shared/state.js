// Shared front-end state. Importers cannot assign to an imported binding, so every entry has a
// setter; lists, sets and maps are also changed in place by their users.

export let sessions = [];
export let selectedId = null;
export let panels = [];
export let gridCols = 3;
export let gridRows = 2;
export let zoomedTermId = null;
export let focusedTermId = null;
export let searchQuery = '';
export let termFontSize = 13;
export let showToolbar = true;
export let autoRefreshTimers = new Map();
export let pinnedSessionIds = new Set();
export let multiSelectedIds = new Set();
export let selectedAgent = 'claude';
export let installedAgents = { claude: false, codex: false, gemini: false };
export const agentNames = { claude: 'Claude', codex: 'Codex', gemini: 'Gemini', terminal: 'Terminal' };
export let devicesFeature = null;
export let remoteAccessFeature = null;
export let lastSessionsHash = '';
export let detailFilePath = null;
export let detailDirty = false;
export let hasSubprojects = false;
export let projectExpandedId = null;
export let cpSelectedIdx = 0;
export const locallyCreatedTermIds = new Set();
export let localSpawnInProgress = false;
export let activeSection = 'local';
export let cloudSignedIn = false;
export let cloudControllerInfo = null;

export function setSessions(v) { sessions = v; }
export function setSelectedId(v) { selectedId = v; }
export function setPanels(v) { panels = v; }
export function setGridCols(v) { gridCols = v; }
export function setGridRows(v) { gridRows = v; }
export function setZoomedTermId(v) { zoomedTermId = v; }
export function setFocusedTermId(v) { focusedTermId = v; }
export function setSearchQuery(v) { searchQuery = v; }
export function setTermFontSize(v) { termFontSize = v; }
export function setShowToolbar(v) { showToolbar = v; }
export function setAutoRefreshTimers(v) { autoRefreshTimers = v; }
export function setPinnedSessionIds(v) { pinnedSessionIds = v; }
export function setMultiSelectedIds(v) { multiSelectedIds = v; }
export function setSelectedAgent(v) { selectedAgent = v; }
export function setInstalledAgents(v) { installedAgents = v; }
export function setDevicesFeature(v) { devicesFeature = v; }
export function setRemoteAccessFeature(v) { remoteAccessFeature = v; }
export function setLastSessionsHash(v) { lastSessionsHash = v; }
export function setDetailFilePath(v) { detailFilePath = v; }
export function setDetailDirty(v) { detailDirty = v; }
export function setHasSubprojects(v) { hasSubprojects = v; }
export function setProjectExpandedId(v) { projectExpandedId = v; }
export function setCpSelectedIdx(v) { cpSelectedIdx = v; }
export function setLocalSpawnInProgress(v) { localSpawnInProgress = v; }
export function setActiveSection(v) { activeSection = v; }
export function setCloudSignedIn(v) { cloudSignedIn = v; }
export function setCloudControllerInfo(v) { cloudControllerInfo = v; }

// The page element with that id, or null.
export function $(id) {
  return typeof document === 'undefined' ? null : document.getElementById(id);
}

// Hides the list's rows whose name does not contain the filter text (trimmed, any case).
export function filterChildren(listId, value) {
  const q = (value ?? '').trim().toLowerCase();
  for (const item of $(listId)?.children ?? []) {
    const name = (item.dataset.name ?? item.querySelector('[class*="name"]')?.textContent ?? item.textContent).toLowerCase();
    item.style.display = !q || name.includes(q) ? '' : 'none';
  }
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Safe as element content and inside a quoted attribute value.
export function esc(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// The text of a rejection: an Error's message, else the value as text.
// The page runs in a remote browser, through the program's remote door.
export function inRemoteBrowser() {
  return globalThis.document?.body?.classList.contains('remote-mode') ?? false;
}

// The remote door refuses some commands by design ("Unknown command: {name}"): in a remote
// browser they are not available there, which is no failure to report.
export function notAvailableHere(err) {
  return inRemoteBrowser() && errorText(err).startsWith('Unknown command: ');
}

export function errorText(error) {
  if (error === null || error === undefined) return 'Unknown error';
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

// "{lead}: {reason}", or the reason alone when it already says the lead: one reason, once.
export function failureText(lead, err) {
  const reason = errorText(err);
  return reason === lead || reason.startsWith(`${lead}:`) ? reason : `${lead}: ${reason}`;
}

export function escErr(error) {
  return esc(errorText(error));
}

export function setStatus(message) {
  const el = $('status');
  if (el) el.textContent = message;
}

// "1 file", "2 files"; `many` for irregular words ("dependencies").
export function plural(n, one, many = `${one}s`) {
  return `${n} ${Number(n) === 1 ? one : many}`;
}

export function getMaxTerminals() {
  return gridCols * gridRows;
}

export function isMobile(width = globalThis.innerWidth) {
  return width <= 768;
}

// "win" alone would also match "darwin".
export function detectDesktopOs(userAgent = globalThis.navigator?.userAgent ?? '') {
  const ua = String(userAgent).toLowerCase();
  if (/windows|win32|win64/.test(ua)) return 'windows';
  if (/mac|darwin/.test(ua)) return 'macos';
  return 'linux';
}
