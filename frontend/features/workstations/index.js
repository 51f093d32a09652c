// The Workstations view: the organisation's instances in a table, a detail panel, Connect and
// Re-pair, and the list that the dispatch view takes its targets from.
import { invoke, openUrl } from '../../bridge/bridge.js';
import { $, detectDesktopOs, errorText, inRemoteBrowser, setStatus } from '../../shared/state.js';
import { loadOr } from '../../shared/load.js';
import { getDesktopAccess } from '../access.js';
import { controllerSignIn, getControllerStatus, listRemoteWorkstations } from '../controller.js';
import { switchSection } from '../navigation.js';
import { renderTagsEditor } from '../fleet/index.js';
import { connectWorkstation } from './connect.js';
import { detailHtml, displayName, filterWorkstations, rePairUrl, rowsHtml, signInRowHtml, sortWorkstations } from './logic.js';

const REFRESH_MS = 30_000;

let workstations = [];
let loaded = false;
let selectedId = null;
let refreshTimer = null;
let loadSeq = 0;
let shown = [];
const bound = { spawnRelayTerminal: null };

// `spawnRelayTerminal` from the terminal grid.
export function _bindWorkstations(record) {
  Object.assign(bound, record);
}

export function getWorkstations() {
  return workstations;
}

function findWorkstation(id) {
  return workstations.find((ws) => ws.id === id) || null;
}

function tableBody() {
  return $('wsTableBody');
}

function renderSignIn() {
  const body = tableBody();
  if (!body) return;
  body.innerHTML = signInRowHtml();
  body.querySelector('.ws-signin-btn')?.addEventListener('click', signIn);
}

async function signIn() {
  try {
    await controllerSignIn({ invoke, openUrl, detectDesktopOs });
    setStatus('Opening controller sign-in in your browser...');
  } catch (err) {
    setStatus(`Controller sign-in failed: ${errorText(err)}`);
  }
}

export function renderWorkstations() {
  const body = tableBody();
  if (!body) return;
  if (!loaded) {
    renderSignIn();
    return;
  }
  shown = filterWorkstations(workstations, $('wsSearch')?.value);
  const access = getDesktopAccess();
  body.innerHTML = rowsHtml(shown, { loaded: workstations.length > 0, selectedId, canConnect: access.canConnectWorkstations });
  for (const row of body.querySelectorAll('tr.ws-row')) {
    const ws = shown[Number(row.dataset.index)];
    row.addEventListener('click', (e) => {
      const action = e.target.closest('button')?.dataset.action;
      if (action === 'connect') connect(ws.id);
      else openDetail(ws.id);
    });
  }
}

// The newest load alone renders, so a slow answer never overwrites a later one.
export async function loadWorkstations() {
  const seq = ++loadSeq;
  const list = await loadOr(
    'Loading the workstations',
    async () => {
      // The controller commands are the desktop's only: a remote browser lists no workstations.
      if (inRemoteBrowser()) return null;
      const status = await getControllerStatus({ invoke });
      if (status?.enabled !== true || status?.hasToken !== true) return null;
      return sortWorkstations(await listRemoteWorkstations({ invoke }));
    },
    null,
  );
  if (seq !== loadSeq) return;
  loaded = !!list;
  if (list) workstations = list;
  renderWorkstations();
}

export function isLoaded() {
  return loaded;
}

export function startWorkstationsRefresh() {
  stopWorkstationsRefresh();
  refreshTimer = setInterval(() => loadWorkstations(), REFRESH_MS);
}

export function stopWorkstationsRefresh() {
  if (refreshTimer) clearInterval(refreshTimer);
  refreshTimer = null;
}

export async function connect(id) {
  const ws = findWorkstation(id);
  if (!ws) return false;
  return connectWorkstation(ws, { invoke, spawnRelayTerminal: bound.spawnRelayTerminal, switchSection, setStatus });
}

async function rePair(ws) {
  setStatus(`Re-pairing ${displayName(ws, 'workstation')}...`);
  try {
    await openUrl(rePairUrl(ws.id, detectDesktopOs()));
  } catch (err) {
    setStatus(`Re-pair failed: ${errorText(err)}`);
  }
}

function openDetail(id) {
  const ws = findWorkstation(id);
  const panel = $('wsDetail');
  if (!ws || !panel) return;
  selectedId = ws.id;
  renderWorkstations();
  const access = getDesktopAccess();
  const title = $('wsDetailTitle');
  if (title) title.textContent = displayName(ws, 'Unnamed Workstation');
  const body = $('wsDetailBody');
  if (body) {
    body.innerHTML = detailHtml(ws, access);
    body.querySelector('[data-action="connect"]')?.addEventListener('click', () => connect(ws.id));
    body.querySelector('[data-action="repair"]')?.addEventListener('click', () => rePair(ws));
    const tags = body.querySelector('.ws-detail-tags');
    if (tags) renderTagsEditor(ws.id, tags, { canManage: access.canManageFleet });
  }
  panel.classList.add('open');
}

function closeDetail() {
  selectedId = null;
  $('wsDetail')?.classList.remove('open');
  renderWorkstations();
}

export function initWorkstationsView() {
  $('wsRefresh')?.addEventListener('click', () => loadWorkstations());
  $('wsSearch')?.addEventListener('input', () => renderWorkstations());
  $('wsDetailClose')?.addEventListener('click', closeDetail);
}

// The section's entry in the frame's table of views.
export const workstationsView = {
  init: initWorkstationsView,
  show() {
    loadWorkstations();
    startWorkstationsRefresh();
  },
  hide: stopWorkstationsRefresh,
  reload: loadWorkstations,
};
