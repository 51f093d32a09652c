// Sessions view: the list of past agent sessions, the agent picker and agent launches.
import { invoke, listen } from '../../bridge/bridge.js';
import {
  $,
  esc,
  setStatus,
  sessions,
  setSessions,
  selectedId,
  setSelectedId,
  lastSessionsHash,
  setLastSessionsHash,
  multiSelectedIds,
  pinnedSessionIds,
  searchQuery,
  selectedAgent,
  setSelectedAgent,
  installedAgents,
  agentNames,
  panels,
  plural,
} from '../../shared/state.js';
import {
  AGENTS,
  joinShellTokens,
  newSessionPlan,
  resumeTokens,
  sanitizeTask,
  sessionAgent,
} from '../../shared/agent-shell.js';
import {
  exportFileName,
  filterSessions,
  groupSessions,
  idsBetween,
  sessionMeta,
  sessionsFingerprint,
} from './list.js';
import { loadOr, saveConfigKeys, saveShown } from '../../shared/load.js';

// Handed over at start: the terminal module imports this one, so it cannot import that one.
const bound = {
  spawnTerminal: null,
  getAgentFlags: null,
  checkGridSpace: null,
  focusTerminal: null,
  saveOpenSessions: null,
};

export function _bindTerminals(record) {
  for (const name of Object.keys(bound)) bound[name] = record[name];
}

// The claude flag tokens of the configuration and the agent settings.
async function claudeFlags() {
  const flags = await bound.getAgentFlags();
  return Array.isArray(flags?.flagTokens) ? flags.flagTokens : [];
}
const gridHasSpace = () => bound.checkGridSpace() !== false;

async function spawn(sessionId, name, cwd, command) {
  try {
    await bound.spawnTerminal(sessionId, name, cwd, command);
    return true;
  } catch {
    return false;
  }
}

const errorText = (e) => String(e?.message ?? e ?? 'Unknown error');

const BADGES = {
  claude: 'Claude',
  codex: 'Codex',
  gemini: 'Gemini',
  terminal: 'Term',
};

const ICONS = {
  claude:
    '<svg class="agent-icon" viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><path fill="currentColor" d="M8 1l1.6 4.6L14 4l-3 3.6L15 10l-4.6.4L8 15l-2.4-4.6L1 10l4-2.4L2 4l4.4 1.6z"/></svg>',
  codex:
    '<svg class="agent-icon" viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><path fill="none" stroke="currentColor" stroke-width="1.6" d="M5 4L1.5 8 5 12M11 4l3.5 4-3.5 4"/></svg>',
  gemini:
    '<svg class="agent-icon" viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><path fill="currentColor" d="M8 0c.6 4.2 3.8 7.4 8 8-4.2.6-7.4 3.8-8 8-.6-4.2-3.8-7.4-8-8 4.2-.6 7.4-3.8 8-8z"/></svg>',
  terminal:
    '<svg class="agent-icon" viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><path fill="none" stroke="currentColor" stroke-width="1.6" d="M2 4l4 4-4 4M8 12h6"/></svg>',
};

// The small icon of an agent (also used by the provider dashboard).
export function agentIcon(agent) {
  return ICONS[agent] || ICONS.claude;
}

export function agentBadge(agent) {
  const key = BADGES[agent] ? agent : 'claude';
  return `<span class="agent-badge agent-badge-${key}">${agentIcon(key)}${BADGES[key]}</span>`;
}

const panelOfSession = (id) => panels.find((p) => p.sessionId === id);

export async function loadSessions(silent = false) {
  if (!silent) setStatus('Scanning...');
  // A failure keeps the list shown.
  const list = await loadOr('Loading sessions', () => invoke('get_sessions_cmd'), null);
  if (!Array.isArray(list)) return;
  const hash = sessionsFingerprint(list);
  const changed = hash !== lastSessionsHash;
  if (changed) {
    setLastSessionsHash(hash);
    setSessions(list);
    if (!silent) setSelectedId(null);
    renderSessions();
  }
  if (!silent || changed) setStatus(plural(sessions.length, 'session'));
}

let displayedIds = [];

function sessionEntry(s) {
  const agent = sessionAgent(s);
  const pinned = pinnedSessionIds.has(s.id);
  const classes = ['session'];
  if (s.id === selectedId) classes.push('selected');
  if (panelOfSession(s.id)) classes.push('active');
  if (multiSelectedIds.has(s.id)) classes.push('multi-selected');
  classes.push(`agent-${agent}`);
  const tip = s.preview || s.name || '';
  return (
    `<div class="${classes.join(' ')}" data-id="${esc(s.id)}" title="${esc(tip)}">` +
    (pinned ? '<span class="session-pin-mark">📌</span>' : '') +
    agentBadge(agent) +
    `<div class="session-body"><div class="session-name">${esc(s.name ?? '')}</div>` +
    `<div class="session-meta">${esc(sessionMeta(s))}</div></div>` +
    `<button class="session-pin-btn${pinned ? ' pinned' : ''}" data-action="pin" title="${pinned ? 'Unpin' : 'Pin'}">📌</button>` +
    '<button class="session-export-btn" data-action="export" title="Export as Markdown">\u2B07</button>' +
    `<span class="session-age">${esc(s.age ?? '')}</span>` +
    '</div>'
  );
}

export function renderSessions() {
  const list = $('sessionList');
  if (!list) return;
  wireSessionList(list);
  const shown = filterSessions(sessions, searchQuery);
  if (!shown.length) {
    displayedIds = [];
    list.innerHTML = `<div class="session-empty">${searchQuery ? 'No matches' : 'No sessions found'}</div>`;
    return;
  }
  const groups = groupSessions(shown, pinnedSessionIds, Date.now());
  displayedIds = groups.flatMap((g) => g.sessions.map((s) => s.id));
  list.innerHTML = groups
    .map(
      (g) =>
        `<div class="session-group"><div class="session-group-title">${g.title}</div>` +
        g.sessions.map(sessionEntry).join('') +
        '</div>',
    )
    .join('');
}

function wireSessionList(list) {
  if (list.dataset.wired) return;
  list.dataset.wired = '1';
  list.addEventListener('click', (ev) => {
    const entry = ev.target.closest('.session[data-id]');
    if (!entry || !list.contains(entry)) return;
    const id = entry.dataset.id;
    const action = ev.target.closest('[data-action]')?.dataset.action;
    if (action) {
      ev.stopPropagation();
      if (action === 'pin') togglePin(id);
      else if (action === 'export') {
        const s = sessions.find((x) => x.id === id);
        exportSession(id, s?.name || '');
      }
      return;
    }
    onEntryClick(id, ev);
  });
}

function onEntryClick(id, ev) {
  if (ev.ctrlKey || ev.metaKey) {
    if (multiSelectedIds.has(id)) multiSelectedIds.delete(id);
    else multiSelectedIds.add(id);
    renderSessions();
    return;
  }
  if (ev.shiftKey && selectedId) {
    for (const one of idsBetween(displayedIds, selectedId, id)) multiSelectedIds.add(one);
    renderSessions();
    return;
  }
  if (multiSelectedIds.size >= 2) {
    const chosen = [...multiSelectedIds];
    for (const one of chosen) openSession(one);
    multiSelectedIds.clear();
    renderSessions();
    return;
  }
  multiSelectedIds.clear();
  setSelectedId(id);
  renderSessions();
  openSession(id);
}

// The mark changes once the list is saved.
async function togglePin(id) {
  const next = new Set(pinnedSessionIds);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  if (!(await saveConfigKeys('Pinning the session', { pinnedSessions: [...next] }))) return;
  pinnedSessionIds.clear();
  for (const one of next) pinnedSessionIds.add(one);
  renderSessions();
}

function offerDownload(text, fileName, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

let exportOffered = false;

// The file is written only once the Save dialog is answered: the window says when (nothing
// when it was cancelled; a browser's own download shows its outcome itself).
export async function exportSession(sessionId, name) {
  try {
    const markdown = await invoke('export_session_cmd', { sessionId });
    exportOffered = true;
    offerDownload(String(markdown ?? ''), exportFileName(name, sessionId), 'text/markdown');
  } catch (e) {
    setStatus(`Export failed: ${errorText(e)}`);
  }
}

export async function listenExportOutcome() {
  await listen('download-finished', () => {
    if (!exportOffered) return;
    exportOffered = false;
    setStatus('Session exported as Markdown');
  });
  await listen('download-failed', (e) => {
    if (!exportOffered) return;
    exportOffered = false;
    setStatus(`Export failed: ${errorText(e?.payload)}`);
  });
}

export async function openSession(sessionId) {
  const open = panelOfSession(sessionId);
  if (open) {
    bound.focusTerminal(open.key);
    return;
  }
  if (!gridHasSpace()) return;
  const session = sessions.find((s) => s.id === sessionId);
  if (!session) return;
  const agent = sessionAgent(session);
  let flagTokens = [];
  try {
    if (agent === 'claude') flagTokens = await claudeFlags();
  } catch {
    return;
  }
  const command = await joinShellTokens(resumeTokens(agent, session.id, flagTokens));
  await spawn(session.id, session.name, session.cwd || '', command);
}

export async function newSession() {
  const input = $('taskInput');
  const typed = (input?.value || '').trim();
  if (input) input.value = '';
  if (!gridHasSpace()) return;
  const agent = AGENTS.includes(selectedAgent) ? selectedAgent : 'claude';
  let cfg;
  let flagTokens = [];
  try {
    cfg = await invoke('get_config');
    if (agent === 'claude') flagTokens = await claudeFlags();
  } catch {
    return;
  }
  const plan = newSessionPlan(agent, sanitizeTask(typed).trim(), flagTokens);
  const command = await joinShellTokens(plan.tokens);
  if (await spawn(null, plan.name, cfg?.workspaceRoot || '', command)) {
    setTimeout(() => loadSessions(false), 3000);
  }
}

const displayName = (agent) => agentNames[agent] || agent;

let agentChanged = () => {};

// `fn(agent)` runs each time another agent is picked.
export function onAgentChanged(fn) {
  agentChanged = fn;
}

function showAgent(agent) {
  const changed = agent !== selectedAgent;
  setSelectedAgent(agent);
  const input = $('taskInput');
  if (input) input.placeholder = `New ${displayName(agent)} session...`;
  renderAgentPicker();
  if (changed) agentChanged(agent);
}

// Shown at once; a failed save goes back to the saved agent.
function pickAgent(agent) {
  if (agent !== 'terminal' && !installedAgents?.[agent]) {
    alert(
      `${displayName(agent)} is not installed.\n\nInstall it and restart Mirevolt to use it.`,
    );
    return;
  }
  showAgent(agent);
  saveShown('Saving the default agent', { defaultAgent: agent }, (cfg) => {
    if (AGENTS.includes(cfg.defaultAgent)) showAgent(cfg.defaultAgent);
  });
}

export function renderAgentPicker() {
  const picker = $('agentPicker');
  if (!picker) return;
  picker.innerHTML = AGENTS.map((agent) => {
    const missing = agent !== 'terminal' && !installedAgents?.[agent];
    const classes = ['agent-pill', `agent-pill-${agent}`];
    if (agent === selectedAgent) classes.push('selected');
    if (missing) classes.push('not-installed');
    const tip = displayName(agent) + (missing ? ' (not installed)' : '');
    return (
      `<button type="button" class="${classes.join(' ')}" data-agent="${agent}" title="${esc(tip)}">` +
      `${agentIcon(agent)}<span>${esc(displayName(agent))}</span></button>`
    );
  }).join('');
  picker.querySelectorAll('.agent-pill').forEach((pill) => {
    pill.addEventListener('click', () => pickAgent(pill.dataset.agent));
  });
}

const STATUS_IDS = {
  claude: 'providerStatusClaude',
  codex: 'providerStatusCodex',
  gemini: 'providerStatusGemini',
};

export function updateProviderStatuses() {
  for (const [agent, id] of Object.entries(STATUS_IDS)) {
    const el = $(id);
    if (!el) continue;
    const installed = installedAgents?.[agent] === true;
    el.textContent = installed ? 'Installed' : 'Install';
    el.classList.toggle('installed', installed);
    el.classList.toggle('not-installed', !installed);
  }
}

export async function restoreOpenSessions(cfg) {
  const pinned = cfg?.pinnedSessions;
  if (Array.isArray(pinned) && pinned.length) {
    pinnedSessionIds.clear();
    for (const id of pinned) pinnedSessionIds.add(id);
  }
  await loadSessions(false);
  const saved = Array.isArray(cfg?.openSessions) ? cfg.openSessions : [];
  if (!saved.length) return;
  await saveConfigKeys('Saving the open sessions', { openSessions: [] });
  for (const entry of saved) {
    const id = entry?.sessionId;
    if (id && sessions.some((s) => s.id === id)) await openSession(id);
  }
}
