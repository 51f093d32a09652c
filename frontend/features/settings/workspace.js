// The workspace folder: choose it, open one in a new window, pin it, and the first-launch
// welcome.
import { invoke, open } from '../../bridge/bridge.js';
import { $, esc } from '../../shared/state.js';
import { loadOr } from '../../shared/load.js';
import { loadSessions } from '../sessions/index.js';
import { followWorkspace } from './sidebar-tabs.js';
import { openLink, report, workspaceRoot } from './bound.js';
import { repoCountText } from './logic.js';

const AGENT_DOCS_URL = 'https://docs.anthropic.com/en/docs/claude-code/overview';

function showWorkspace(path) {
  const el = $('folderPath');
  if (el) el.textContent = path;
}

async function chooseWorkspace(path) {
  await invoke('save_config_cmd', { data: { workspaceRoot: path } });
  showWorkspace(path);
}

export async function browseFolder() {
  const path = await open({ directory: true, multiple: false, title: 'Select workspace folder' });
  if (!path) return;
  await chooseWorkspace(String(path));
  await loadSessions();
  await followWorkspace();
}

export async function openFolderNewWindow() {
  const path = await open({ directory: true, multiple: false, title: 'Select workspace folder for new window' });
  if (!path) return;
  await invoke('open_new_window', { workspace: String(path) });
}

export function initPinButton(cfg) {
  const btn = $('btnPinWorkspace');
  if (!btn) return;
  const root = cfg?.workspaceRoot || '';
  btn.classList.toggle('pinned', Array.isArray(cfg?.pinnedWorkspaces) && cfg.pinnedWorkspaces.includes(root));
  if (btn.dataset.wired) return;
  btn.dataset.wired = '1';
  btn.addEventListener('click', () => report('Pinning', togglePin()));
}

async function togglePin() {
  const cfg = (await invoke('get_config')) || {};
  const root = cfg.workspaceRoot || '';
  const list = Array.isArray(cfg.pinnedWorkspaces) ? [...cfg.pinnedWorkspaces] : [];
  const at = list.indexOf(root);
  if (at >= 0) list.splice(at, 1);
  else list.push(root);
  await invoke('save_config_cmd', { data: { pinnedWorkspaces: list } });
  $('btnPinWorkspace')?.classList.toggle('pinned', at < 0);
}

// Resolves once a workspace was chosen and the overlay closed.
export function showWelcome() {
  const overlay = $('welcomeOverlay');
  if (!overlay) return Promise.resolve();
  overlay.classList.add('visible');
  return new Promise((resolve) => {
    const finish = async (path) => {
      await chooseWorkspace(path);
      overlay.classList.remove('visible');
      resolve();
    };
    const pick = (path) => report('Choosing the workspace', finish(path));
    const browse = $('welcomeBrowse');
    if (browse)
      browse.onclick = () =>
      report(
        'Browsing',
        open({ directory: true, multiple: false, title: 'Select workspace folder' }).then((path) => {
          if (path) pick(String(path));
        }),
      );
    const link = $('welcomeAgentLink');
    if (link)
      link.onclick = (e) => {
        e.preventDefault();
        openLink(AGENT_DOCS_URL);
      };
    fillWelcome((path) => pick(path));
  });
}

async function fillWelcome(pick) {
  const list = $('welcomeWorkspaces');
  if (!list) return;
  const found = (await loadOr('Looking for workspaces', () => invoke('detect_workspaces'), [])) || [];
  if (!found.length) {
    list.innerHTML = '<div class="welcome-scanning">No git repositories found. Browse manually below.</div>';
    return;
  }
  list.innerHTML = found
    .map(
      (w, i) =>
        `<button class="welcome-ws" data-idx="${i}"><span class="welcome-ws-path">${esc(w.path)}</span>` +
        `<span class="welcome-ws-count">${esc(repoCountText(w.repoCount))}</span></button>`,
    )
    .join('');
  list.querySelectorAll('.welcome-ws').forEach((btn) => {
    btn.addEventListener('click', () => pick(String(found[Number(btn.dataset.idx)].path)));
  });
}
