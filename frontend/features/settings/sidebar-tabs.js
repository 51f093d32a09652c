// The sidebar's Sessions, Projects and Files tabs, and the actions that type into one of them:
// such an action first brings its input into view (local section, sidebar shown, its tab).
import { $, errorText, hasSubprojects, setHasSubprojects, setStatus } from '../../shared/state.js';
import { invoke } from '../../bridge/bridge.js';
import { LOAD_FAILED, loadOr } from '../../shared/load.js';
import { switchSection } from '../navigation.js';
import { isSidebarHidden, toggleSidebar } from '../terminals/index.js';
import { loadFiles, loadProjects } from './sidebar-lists.js';

const TABS = { sessions: 'tabSessions', projects: 'tabProjects', files: 'tabFiles' };
const LOADS = { projects: loadProjects, files: loadFiles };

let current = 'sessions';

export function activeSidebarTab() {
  return current;
}

// Shows the tab's content and marks its button; Projects and Files load afresh.
export function showSidebarTab(tab) {
  if (!Object.hasOwn(TABS, tab)) return;
  current = tab;
  for (const btn of document.querySelectorAll('.sidebar-tab[data-tab]')) {
    const on = btn.dataset.tab === tab;
    btn.classList.toggle('active', on);
    btn.setAttribute('aria-selected', String(on));
  }
  for (const [name, id] of Object.entries(TABS)) {
    const el = $(id);
    if (el) el.style.display = name === tab ? '' : 'none';
  }
  const load = LOADS[tab];
  if (load) Promise.resolve().then(load).catch((err) => setStatus(`Loading failed: ${errorText(err)}`));
}

// The palette's "Switch to Projects tab": a workspace without projects says so.
export function showProjectsTab() {
  if (hasSubprojects) showSidebarTab('projects');
  else setStatus('This workspace has no projects');
}

export function focusSidebarInput(tab, inputId) {
  switchSection('local');
  if (isSidebarHidden()) toggleSidebar();
  showSidebarTab(tab);
  $(inputId)?.focus();
}

export function focusNewSessionInput() {
  focusSidebarInput('sessions', 'taskInput');
}

// Follows the workspace: Projects when it has projects, else Sessions. A failing read leaves
// the tab as it is.
export async function followWorkspace() {
  const projects = await loadOr('Listing the projects', () => invoke('get_workspace_projects_cmd'), LOAD_FAILED);
  if (projects === LOAD_FAILED) return;
  const has = Array.isArray(projects) && projects.length > 0;
  setHasSubprojects(has);
  showSidebarTab(has ? 'projects' : 'sessions');
}

export function wireSidebarTabs() {
  for (const btn of document.querySelectorAll('.sidebar-tab[data-tab]')) {
    btn.addEventListener('click', () => showSidebarTab(btn.dataset.tab));
  }
  $('navRail')
    ?.querySelector('[data-section="local"]')
    ?.addEventListener('click', () => showSidebarTab('sessions'));
}
