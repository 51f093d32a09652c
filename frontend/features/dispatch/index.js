// The Dispatch view: the run list and a run's detail, the form that creates a command dispatch,
// and the execution of every run this window created (one at a time per run).
import { invoke, listen } from '../../bridge/bridge.js';
import { $, cloudControllerInfo, esc, errorText, setStatus } from '../../shared/state.js';
import { LOAD_FAILED, loadOr } from '../../shared/load.js';
import { describeDesktopDispatchAccess, getDesktopAccess } from '../access.js';
import {
  createDispatchRun,
  getDispatchRunDetail,
  listDispatchRuns,
  listTargetGroups,
  updateDispatchRunStatus,
  updateDispatchTargetRun,
} from '../controller.js';
import { initFleetView, loadFleet } from '../fleet/index.js';
import {
  getWorkstations,
  loadWorkstations,
  startWorkstationsRefresh,
  stopWorkstationsRefresh,
} from '../workstations/index.js';
import { SIGN_IN_BUTTON, bindSignInButtons, readControllerStatus } from '../governance/common.js';
import { isControllerSignedIn } from '../governance/logic.js';
import { executeRun } from './execute.js';
import {
  effectiveStatus,
  groupIdOf,
  groupTargets,
  isTagGroup,
  runAge,
  runIdOf,
  runStats,
  runText,
  statusClass,
  targetName,
  targetReference,
} from './logic.js';

const NO_CREATE = 'You need member access or above to create dispatches';
const SIGNED_OUT = 'Sign in as a controller to create and see command dispatches.';

let runs = [];
let formGroups = [];
const activeExecutions = new Set();

export function getActiveExecutions() {
  return new Set(activeExecutions);
}

function show(el, visible) {
  if (el) el.style.display = visible ? '' : 'none';
}

function badge(status) {
  return `<span class="dispatch-badge ${statusClass(status)}">${esc(status)}</span>`;
}

function modeBadge(mode) {
  return `<span class="dispatch-badge dispatch-mode">${esc(mode)}</span>`;
}

function accessPass(signedIn) {
  const access = getDesktopAccess();
  const create = $('dispatchCreateCmd');
  if (create) {
    create.disabled = !signedIn || !access.canCreateCommandDispatch;
    create.title = !signedIn ? SIGNED_OUT : access.canCreateCommandDispatch ? 'Create a command dispatch' : NO_CREATE;
  }
  show($('dispatchCreatePrompt'), false);
  show($('fleetNewGroup'), access.canManageFleet);
  show($('fleetNewSnippet'), access.canManageFleet);
  const note = $('dispatchAccessNote');
  if (note) {
    note.textContent = signedIn ? describeDesktopDispatchAccess(access) : SIGNED_OUT;
    show(note, true);
  }
}

// Without a controller session the missing step is the sign-in, offered in place of the runs.
function renderSignedOut() {
  const list = $('dispatchRunList');
  if (!list) return;
  list.innerHTML =
    '<div class="cv-empty"><div class="cv-empty-title">No controller session</div>' +
    `<div class="cv-empty-hint">${esc(SIGNED_OUT)}</div>${SIGN_IN_BUTTON}</div>`;
  bindSignInButtons(list);
}

function renderRuns() {
  const list = $('dispatchRunList');
  if (!list) return;
  if (!runs.length) {
    list.innerHTML =
      '<div class="cv-empty">No dispatch runs<div class="dispatch-hint">Create a command dispatch to get started</div></div>';
    return;
  }
  list.replaceChildren(
    ...runs.map((run) => {
      const item = document.createElement('div');
      item.className = 'dispatch-run';
      item.innerHTML =
        `<div class="dispatch-run-top">${badge(run?.status || 'queued')}${modeBadge(run?.mode || 'command')}` +
        `<span class="dispatch-age">${esc(runAge(run?.createdAt))}</span></div>` +
        `<div class="dispatch-run-bottom"><span class="dispatch-run-text">${esc(runText(run))}</span>` +
        `<span class="dispatch-run-stats">${esc(runStats(run))}</span></div>`;
      const id = runIdOf(run);
      if (id) item.addEventListener('click', () => openDetail(id));
      return item;
    }),
  );
}

export async function loadDispatches() {
  // The context known from the last refresh, else the back end's word.
  const signedIn = cloudControllerInfo !== null || isControllerSignedIn(await readControllerStatus());
  accessPass(signedIn);
  if (!signedIn) {
    runs = [];
    renderSignedOut();
    return;
  }
  const answer = await loadOr('Loading the dispatch runs', () => listDispatchRuns({ invoke }), []);
  runs = Array.isArray(answer) ? answer : [];
  renderRuns();
}

async function openDetail(runId) {
  const panel = $('dispatchDetail');
  if (!panel) return;
  try {
    const run = (await getDispatchRunDetail({ invoke, runId })) || {};
    const mode = run.mode || 'command';
    const targets = Array.isArray(run.targets) ? run.targets : [];
    const text = run.command || run.promptText || '-';
    panel.innerHTML =
      `<div class="dispatch-detail-head">${badge(run.status || 'queued')}${modeBadge(mode)}` +
      '<button class="dispatch-detail-close" title="Close">×</button></div>' +
      `<div class="dispatch-detail-row"><span class="dispatch-detail-label">${mode === 'prompt' ? 'Prompt' : 'Command'}</span>` +
      `<code class="dispatch-detail-value">${esc(text)}</code></div>` +
      (run.workingDir
        ? `<div class="dispatch-detail-row"><span class="dispatch-detail-label">Working Dir</span><code class="dispatch-detail-value">${esc(run.workingDir)}</code></div>`
        : '') +
      `<div class="dispatch-detail-section">Targets (${targets.length})</div>` +
      (targets.length
        ? targets
            .map((t) => `<div class="dispatch-detail-target">${badge(t?.status || 'queued')}<span>${esc(targetName(t))}</span></div>`)
            .join('')
        : '<div class="dispatch-hint">No targets</div>');
  } catch (err) {
    panel.innerHTML = `<div class="dispatch-detail-error">Failed to load dispatch detail: ${esc(errorText(err))}</div>`;
  }
  panel.querySelector('.dispatch-detail-close')?.addEventListener('click', () => show(panel, false));
  show(panel, true);
}

function fillGroupSelector(select) {
  const manual = document.createElement('option');
  manual.value = '';
  manual.textContent = '-- Select workstations manually --';
  const options = [manual];
  for (const group of formGroups) {
    const option = document.createElement('option');
    option.value = String(groupIdOf(group) ?? '');
    const name = String(group?.name ?? '');
    option.textContent = isTagGroup(group) ? `${name} (web-only tag targeting)` : name;
    option.disabled = isTagGroup(group);
    options.push(option);
  }
  select.replaceChildren(...options);
}

async function refreshFormGroups() {
  const select = $('dispatchFormGroup');
  const answer = await loadOr('Loading the target groups', () => listTargetGroups({ invoke }), LOAD_FAILED);
  if (answer === LOAD_FAILED) return;
  formGroups = Array.isArray(answer) ? answer : [];
  if (select) fillGroupSelector(select);
}

function renderFormTargets() {
  const box = $('dispatchFormTargets');
  if (!box) return;
  const online = getWorkstations().filter((ws) => effectiveStatus(ws) !== 'offline');
  if (!online.length) {
    box.innerHTML = '<div class="dispatch-hint">No online workstations</div>';
    return;
  }
  box.replaceChildren(
    ...online.map((ws) => {
      const label = document.createElement('label');
      label.className = 'dispatch-target';
      const dot = effectiveStatus(ws) === 'relay_online' ? 'ws-dot-relay' : 'ws-dot-online';
      label.innerHTML = `<input type="checkbox"><span class="ws-dot ${dot}"></span><span>${esc(ws.name || ws.id)}</span>`;
      label.querySelector('input').value = String(ws.id ?? '');
      return label;
    }),
  );
}

function openForm() {
  if (!getDesktopAccess().canCreateCommandDispatch) return setStatus(NO_CREATE);
  $('dispatchFormMode').textContent = 'Command';
  $('dispatchFormTextLabel').textContent = 'Command';
  const text = $('dispatchFormText');
  text.value = '';
  text.placeholder = 'Enter command...';
  $('dispatchFormCwd').value = '';
  renderFormTargets();
  show($('dispatchForm'), true);
  refreshFormGroups();
}

function chosenTargets() {
  const groupId = $('dispatchFormGroup')?.value;
  const workstations = getWorkstations();
  if (groupId) {
    const group = formGroups.find((g) => String(groupIdOf(g)) === groupId);
    return groupTargets(group, workstations);
  }
  const targets = [];
  for (const box of $('dispatchFormTargets')?.querySelectorAll('input[type=checkbox]') ?? []) {
    if (!box.checked) continue;
    const ws = workstations.find((w) => String(w.id) === box.value);
    if (ws) targets.push(targetReference(ws));
  }
  return targets;
}

async function launch() {
  if (!getDesktopAccess().canCreateCommandDispatch) return setStatus(NO_CREATE);
  const command = $('dispatchFormText').value.trim();
  if (!command) return setStatus('Enter a command');
  const workingDir = $('dispatchFormCwd').value.trim() || undefined;
  let targets;
  try {
    targets = chosenTargets();
  } catch (err) {
    return setStatus(String(err));
  }
  if (!targets.length) return setStatus('Select at least one target');
  setStatus('Creating dispatch run...');
  let run;
  try {
    run = await createDispatchRun({ invoke, mode: 'command', command, targets, workingDir });
  } catch (err) {
    return setStatus(`Dispatch failed: ${errorText(err)}`);
  }
  show($('dispatchForm'), false);
  await loadDispatches();
  setStatus('Dispatch run created');
  if (run && typeof run === 'object' && run.id) queueExecution(run);
}

const executionDeps = {
  commands: {
    updateDispatchTargetRun: (args) => updateDispatchTargetRun({ invoke, ...args }),
    updateDispatchRunStatus: (args) => updateDispatchRunStatus({ invoke, ...args }),
    getDispatchRunDetail: (args) => getDispatchRunDetail({ invoke, ...args }),
    relayConnect: (args) => invoke('relay_client_connect', args),
    relayInvoke: (args) => invoke('relay_client_invoke', args),
    relayListen: (args) => invoke('relay_client_listen', args),
    relayDisconnect: (args) => invoke('relay_client_disconnect', args),
  },
  listen,
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  osOf: (instanceId) => getWorkstations().find((ws) => ws.id === instanceId)?.os,
  setStatus,
  reload: () => loadDispatches(),
};

// Starts the run's execution unless it has no id or runs already; answers whether it started.
export function queueExecution(run) {
  const id = runIdOf(run);
  if (!id || activeExecutions.has(id)) return false;
  activeExecutions.add(id);
  executeRun(run, executionDeps)
    .catch((err) => {
      setStatus(`Dispatch execution failed: ${errorText(err)}`);
      console.error('Dispatch execution failed', err);
    })
    .finally(() => activeExecutions.delete(id));
  return true;
}

export function initDispatchView() {
  show($('dispatchCreatePrompt'), false);
  $('dispatchCreateCmd')?.addEventListener('click', openForm);
  $('dispatchRefresh')?.addEventListener('click', () => loadDispatches());
  $('dispatchFormLaunch')?.addEventListener('click', launch);
  $('dispatchFormCancel')?.addEventListener('click', () => show($('dispatchForm'), false));
}

// The section's entry in the frame's table of views: the runs, the workstations they target
// (refreshed while the section is shown) and the fleet side column.
export const dispatchView = {
  init() {
    initDispatchView();
    initFleetView();
  },
  show() {
    loadWorkstations();
    startWorkstationsRefresh();
    loadDispatches();
    loadFleet();
  },
  hide: stopWorkstationsRefresh,
  reload: () => Promise.all([loadWorkstations(), loadDispatches(), loadFleet()]),
};
