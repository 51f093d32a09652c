// Page wiring: the title bar, menus, sidebar, editor panel, global shortcuts and the quit flows.
import { invoke, listen, getCurrentWindow } from '../bridge/bridge.js';
import * as S from './state.js';
import { $, setStatus } from './state.js';
import { switchSection, SECTIONS } from '../features/navigation.js';

// Feature lookup handed over by start-up (the feature modules load there).
let feature = () => null;
let callFeature = () => undefined;

export function _bindFeatures(lookup) {
  feature = lookup.feature;
  callFeature = lookup.callFeature;
}

function errorText(err) {
  if (err === null || err === undefined) return 'Unknown error';
  return err instanceof Error ? err.message : String(err);
}

// Runs one wiring or handler step; a failure (thrown or rejected) goes to the status line.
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

// ---- quit ----

export function quitQuestion(count) {
  return `${count} agent${count > 1 ? 's' : ''} still running. Quit anyway?`;
}

async function confirmAndQuit(count) {
  if (count >= 1 && !window.confirm(quitQuestion(count))) return;
  await invoke('quit_app');
}

async function exitFromMenu() {
  const running = await invoke('list_running_terminals');
  await confirmAndQuit(Array.isArray(running) ? running.length : 0);
}

async function onTrayQuit(count) {
  const win = getCurrentWindow();
  try {
    await win.show();
    await win.setFocus();
  } catch (err) {
    console.error(err);
  }
  await confirmAndQuit(Number(count) || 0);
}

// ---- menus ----

function closeDropdowns(except = null) {
  for (const d of document.querySelectorAll('.titlebar-dropdown.open')) {
    if (d !== except) d.classList.remove('open');
  }
  for (const m of document.querySelectorAll('.titlebar-menu.open')) {
    if (!except || !m.contains(except)) m.classList.remove('open');
  }
}

function wireMenus() {
  for (const menu of document.querySelectorAll('.titlebar-menu')) {
    const btn = menu.querySelector('.titlebar-menu-btn');
    const dropdown = menu.querySelector('.titlebar-dropdown');
    if (!btn || !dropdown) continue;
    btn.addEventListener('click', (e) => {
      e.stopPropagation();
      closeDropdowns(dropdown);
      const open = dropdown.classList.toggle('open');
      menu.classList.toggle('open', open);
    });
  }
  document.addEventListener('click', () => closeDropdowns());
  on('fontSliderRow', 'click', (e) => e.stopPropagation());
}

function toggleCheatsheet() {
  $('cheatsheet')?.classList.toggle('open');
}

// ---- sidebar ----

const SECTION_OPENERS = {
  secAgentConfig: () => callFeature('loadAgentConfig'),
  secDevices: () => {
    S.devicesFeature?.updateDevicesVisibility?.();
    callFeature('startAutoRefresh', 'secDevices', () => S.devicesFeature?.loadDevices?.(), 30000);
  },
  secGithub: () => {
    callFeature('startAutoRefresh', 'secGithub', () => callFeature('loadGithub'), 60000);
    return callFeature('loadGithub');
  },
  secProject: () => callFeature('loadProject'),
};

function wireSidebarSections() {
  for (const section of document.querySelectorAll('.sb-section')) {
    const header = section.querySelector('.sb-section-header');
    header?.addEventListener('click', (e) => {
      if (e.target.closest('button')) return;
      const open = section.classList.toggle('open');
      const title = section.querySelector('.sb-section-title')?.textContent ?? section.id;
      if (open) report(title, () => SECTION_OPENERS[section.id]?.());
      else callFeature('stopAutoRefresh', section.id);
    });
  }
  const headerButton = (id, fn) =>
    on(id, 'click', (e) => {
      e.stopPropagation();
      report('Refresh', fn);
    });
  headerButton('btnRefresh', () => callFeature('loadSessions'));
  headerButton('btnRefreshGithub', () => callFeature('loadGithub'));
  headerButton('btnRefreshDevices', () => S.devicesFeature?.loadDevices?.());
}

const TABS = { sessions: 'tabSessions', projects: 'tabProjects', files: 'tabFiles' };

function wireSidebarTabs() {
  for (const btn of document.querySelectorAll('.sidebar-tab[data-tab]')) {
    btn.addEventListener('click', () => {
      for (const other of document.querySelectorAll('.sidebar-tab[data-tab]')) {
        other.classList.toggle('active', other === btn);
      }
      for (const [tab, id] of Object.entries(TABS)) {
        const el = $(id);
        if (el) el.style.display = tab === btn.dataset.tab ? '' : 'none';
      }
      if (btn.dataset.tab === 'projects') report('Loading projects', () => callFeature('loadProjects'));
      if (btn.dataset.tab === 'files') report('Loading files', () => callFeature('loadFiles'));
    });
  }
}

// Shows the children of a list whose name contains the filter.
function filterChildren(listId, value) {
  const q = value.trim().toLowerCase();
  for (const item of $(listId)?.children ?? []) {
    const name = (item.dataset.name ?? item.querySelector('[class*="name"]')?.textContent ?? item.textContent)
      .toLowerCase();
    item.style.display = !q || name.includes(q) ? '' : 'none';
  }
}

async function startGlobalSession(input) {
  const name = input.value.trim();
  if (!name) return;
  if (!callFeature('checkGridSpace')) return;
  const join = feature('joinShellTokens');
  const raw = feature('rawToken');
  if (!join || !raw) throw new Error('agent command lines are not available');
  input.value = '';
  const cfg = await invoke('get_config');
  const { flagTokens = [] } = (await callFeature('getAgentFlags')) ?? {};
  const command = await join([raw('claude'), ...flagTokens]);
  await callFeature('spawnTerminal', null, name, cfg?.workspaceRoot ?? '', command);
  setTimeout(() => report('Loading sessions', () => callFeature('loadSessions')), 3000);
}

// ---- keyboard ----

function focusedPanel() {
  const id = S.focusedTermId;
  return id == null ? null : S.panels.find((p) => (p.key ?? p.termId) === id || p.termId === id) ?? null;
}

function onEscape() {
  const palette = $('commandPalette');
  if (palette?.classList.contains('open')) {
    palette.classList.remove('open');
    return;
  }
  const cheat = $('cheatsheet');
  if (cheat?.classList.contains('open')) {
    cheat.classList.remove('open');
    return;
  }
  if (S.zoomedTermId) {
    callFeature('unzoom');
    return;
  }
  callFeature('closeDetail');
}

function onKeyDown(e) {
  if (e.key === 'F1') {
    e.preventDefault();
    toggleCheatsheet();
    return;
  }
  if (e.key === 'F5') {
    e.preventDefault();
    report('Loading sessions', () => callFeature('loadSessions'));
    return;
  }
  if (e.key === 'Escape') {
    // An Escape in the palette's own input is handled there.
    if (e.target === $('cpInput')) return;
    onEscape();
    return;
  }
  if (e.ctrlKey && !e.altKey) {
    if (e.key === 's') {
      e.preventDefault();
      if (S.detailFilePath) report('Saving', () => callFeature('saveDetail'));
      return;
    }
    if (e.key === 't') {
      e.preventDefault();
      $('taskInput')?.focus();
      return;
    }
    if (e.key === 'w') {
      e.preventDefault();
      const rec = focusedPanel();
      if (rec) callFeature('closePanel', rec.key ?? rec.termId);
      return;
    }
    if (e.key === 'f') {
      e.preventDefault();
      focusedPanel()?.openSearch?.();
      return;
    }
    if (e.shiftKey && e.key === 'P') {
      e.preventDefault();
      callFeature('openCommandPalette');
      return;
    }
    if (!e.shiftKey && e.key >= '1' && e.key <= '9') {
      e.preventDefault();
      const rec = S.panels[Number(e.key) - 1];
      if (rec) callFeature('focusTerminal', rec.key ?? rec.termId);
      return;
    }
  }
  if (e.altKey && !e.ctrlKey && /^Digit[1-6]$/.test(e.code)) {
    e.preventDefault();
    switchSection(SECTIONS[Number(e.code.slice(5)) - 1]);
  }
}

// ---- wiring ----

export function setupDOMEvents() {
  const win = getCurrentWindow();
  on('btnMin', 'click', () => report('Minimize', () => win.minimize()));
  on('btnMax', 'click', () =>
    report(
      'Maximize',
      () => win.isMaximized().then((max) => (max ? win.unmaximize() : win.maximize())),
    ),
  );
  on('btnClose', 'click', () => report('Hide', () => win.hide()));

  wireMenus();

  on('menuOpenFolder', 'click', () => report('Open folder', () => callFeature('browseFolder')));
  on('menuOpenNewWindow', 'click', () => report('Open folder', () => callFeature('openFolderNewWindow')));
  on('menuExit', 'click', () => report('Exit', () => exitFromMenu()));

  report('Menus', () => callFeature('initAgentMenu'));

  wireSidebarSections();
  report('Agent picker', () => callFeature('renderAgentPicker'));

  on('taskInput', 'keydown', (e) => {
    if (e.key === 'Enter') report('New session', () => callFeature('newSession'));
  });
  on('sessionSearch', 'input', (e) => {
    S.setSearchQuery(e.target.value.trim().toLowerCase());
    callFeature('renderSessions');
  });

  wireSidebarTabs();
  on('projectSearch', 'input', (e) => filterChildren('projectsTabList', e.target.value));
  on('fileSearch', 'input', (e) => filterChildren('filesTabList', e.target.value));
  on('globalSessionInput', 'keydown', (e) => {
    if (e.key === 'Enter') report('New session', () => startGlobalSession(e.target));
  });
  on('globalSessionsHeader', 'click', () => {
    const header = $('globalSessionsHeader');
    const open = header.classList.toggle('open');
    const list = $('globalSessionsList');
    if (list) list.style.display = open ? '' : 'none';
  });

  on('skipToggle', 'click', () => report('Skip permissions', () => callFeature('toggleSkipPerms')));

  on('cheatsheetClose', 'click', () => $('cheatsheet')?.classList.remove('open'));
  on('cheatsheet', 'click', (e) => {
    if (e.target === e.currentTarget) e.currentTarget.classList.remove('open');
  });

  on('detailClose', 'click', () => callFeature('closeDetail'));
  on('detailSave', 'click', () => report('Saving', () => callFeature('saveDetail')));
  on('detailContent', 'input', () => {
    S.setDetailDirty(true);
    $('detailSave')?.classList.add('dirty');
  });

  document.addEventListener('keydown', onKeyDown);

  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => callFeature('fitAllTerminals'), 100);
  });
  window.addEventListener('beforeunload', () => callFeature('saveOpenSessions'));

  report(
    'Quit subscription',
    () => listen('tray-quit-requested', (e) => report('Quit', () => onTrayQuit(e?.payload))),
  );

  report('Command palette', () => callFeature('initCommandPaletteInput'));
}
