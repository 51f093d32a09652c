// The Projects and Files contents of the sidebar, with the sessions of each project and those
// outside all projects.
import { invoke } from '../../bridge/bridge.js';
import {
  $,
  esc,
  setStatus,
  panels,
  projectExpandedId,
  setProjectExpandedId,
  filterChildren,
} from '../../shared/state.js';
import { argToken } from '../../shared/agent-shell.js';
import { loadSessions, openSession } from '../sessions/index.js';
import { followWorkspace } from './sidebar-tabs.js';
import { errorText, report, workspaceRoot } from './bound.js';
import {
  analyzePrompt,
  fileIndentPx,
  fileLabel,
  fileSizeText,
  globalSessions,
  lastPathComponent,
  projectMeta,
  projectTypeClass,
  sessionDotClass,
  slashPath,
} from './logic.js';
import { openEditor } from './editor.js';
import { launchClaude } from './launch.js';
import { ICON_FOLDER, ICON_PAGE, emptyRow, loadInto } from './sidebar-rows.js';

const TYPE_ICONS = { rust: '🦀', node: '⬢', python: '🐍', go: 'Go' };

export function initDefaultTab() {
  return followWorkspace();
}

function sessionEntryHtml(s) {
  const active = panels.some((p) => p.sessionId === s.id) ? ' active' : '';
  const branch = s.branch ? String(s.branch) : '';
  return (
    `<div class="ps-entry${active}" data-id="${esc(s.id)}">` +
    `<span class="ps-dot ${sessionDotClass(s.age)}"></span>` +
    `<span class="ps-name">${esc(s.name ?? '')}</span>` +
    `<span class="ps-meta">${esc(branch)} · ${esc(s.age ?? '')}</span></div>`
  );
}

function wireSessionEntries(list) {
  list.querySelectorAll('.ps-entry').forEach((entry) => {
    entry.addEventListener('click', (e) => {
      e.stopPropagation();
      list.querySelectorAll('.ps-entry.selected').forEach((x) => x.classList.remove('selected'));
      entry.classList.add('selected');
      report('Opening the session', openSession(entry.dataset.id));
    });
  });
}

export async function loadProjects() {
  const list = $('projectsTabList');
  if (!list) return;
  const projects = await loadInto(list, 'Scanning projects...', 'get_workspace_projects_cmd');
  if (!projects) return;
  setProjectExpandedId(null);
  if (!projects.length) {
    list.innerHTML =
      '<div class="sb-empty">No subprojects found in this folder.<div class="sb-hint">Open a parent folder that contains project directories,</div>' +
      '<div class="sb-hint">or switch to the Sessions tab.</div></div>';
  } else {
    list.innerHTML = projects.map(projectCardHtml).join('');
    list.querySelectorAll('.project-card').forEach((card, i) => wireProjectCard(card, projects[i]));
    filterChildren('projectsTabList', $('projectSearch')?.value);
  }
  await loadGlobalSessions(projects);
}

function projectCardHtml(p) {
  const type = TYPE_ICONS[p.projectType] ?? '⎇';
  return (
    `<div class="project-card" data-name="${esc(p.name)}" title="${esc(p.path)}">` +
    '<div class="project-row">' +
    `<span class="project-icon ${projectTypeClass(p.projectType)}">${esc(type)}</span>` +
    `<div class="project-body"><div class="project-name">${esc(p.name)}</div>` +
    `<div class="project-meta">${esc(projectMeta(p))}</div></div>` +
    `<button class="sb-header-btn project-new" title="${esc(`New session in ${p.name}`)}">+</button></div>` +
    '<div class="project-sessions" style="display:none"></div></div>'
  );
}

function wireProjectCard(card, project) {
  card.querySelector('.project-new').addEventListener('click', (e) => {
    e.stopPropagation();
    report(
      'New session',
      launchClaude(lastPathComponent(project.path), project.path).then((started) => {
        if (started) setTimeout(() => report('Loading sessions', loadSessions()), 3000);
      }),
    );
  });
  card.addEventListener('click', () => report('Loading sessions', toggleProject(card, project)));
}

async function toggleProject(card, project) {
  const list = card.querySelector('.project-sessions');
  const wasOpen = projectExpandedId === project.path;
  for (const other of $('projectsTabList').querySelectorAll('.project-sessions')) other.style.display = 'none';
  for (const other of $('projectsTabList').querySelectorAll('.project-card')) other.classList.remove('expanded');
  if (wasOpen) {
    setProjectExpandedId(null);
    return;
  }
  setProjectExpandedId(project.path);
  card.classList.add('expanded');
  list.style.display = '';
  const sessions = await loadInto(list, 'Loading sessions...', 'get_sessions_for_project_cmd', {
    projectPath: project.path,
  });
  if (!sessions || projectExpandedId !== project.path) return;
  list.innerHTML = sessions.length ? sessions.map(sessionEntryHtml).join('') : emptyRow('No sessions yet');
  wireSessionEntries(list);
}

async function loadGlobalSessions(projects) {
  const header = $('globalSessionsHeader');
  const list = $('globalSessionsList');
  if (!list) return;
  header?.classList.remove('open');
  list.style.display = 'none';
  let sessions;
  try {
    sessions = (await invoke('get_sessions_cmd')) || [];
  } catch {
    list.innerHTML = emptyRow('Could not load sessions');
    return;
  }
  const shown = globalSessions(sessions, projects, 20);
  list.innerHTML = shown.length ? shown.map(sessionEntryHtml).join('') : emptyRow('No global sessions');
  wireSessionEntries(list);
}

export async function loadFiles() {
  const list = $('filesTabList');
  if (!list) return;
  const files = await loadInto(list, 'Loading files...', 'get_workspace_files_cmd');
  if (!files) return;
  if (!files.length) {
    list.innerHTML = emptyRow('No files found');
    return;
  }
  list.innerHTML = files.map(fileEntryHtml).join('');
  list.querySelectorAll('.file-entry').forEach((row, i) => wireFileEntry(row, files[i]));
  filterChildren('filesTabList', $('fileSearch')?.value);
}

function fileEntryHtml(f) {
  const label = fileLabel(f.extension);
  const icon = f.isDir ? ICON_FOLDER : label ? `<span class="sb-item-icon file-label">${esc(label)}</span>` : ICON_PAGE;
  const size = fileSizeText(f);
  return (
    `<div class="file-entry${f.isDir ? ' dir' : ''}" data-name="${esc(f.name)}" title="${esc(f.path)}"` +
    ` style="padding-left:${fileIndentPx(f.depth)}px"${f.isDir ? '' : ' draggable="true"'}>` +
    `${icon}<span class="file-name">${esc(f.name)}</span>` +
    (size ? `<span class="file-size">${esc(size)}</span>` : '') +
    (f.isDir ? '' : '<button class="sb-header-btn file-analyze" title="Analyze with agent">✦</button>') +
    '</div>'
  );
}

function wireFileEntry(row, file) {
  if (file.isDir) return;
  row.addEventListener('click', () => report('Opening the file', previewFile(file)));
  row.addEventListener('dragstart', (e) => e.dataTransfer?.setData('text/plain', `@${slashPath(file.path)}`));
  row.querySelector('.file-analyze').addEventListener('click', (e) => {
    e.stopPropagation();
    report(
      'Analyze',
      workspaceRoot().then((root) => launchClaude(file.name, root, [argToken(analyzePrompt(file.path))])),
    );
  });
}

async function previewFile(file) {
  let content;
  try {
    content = await invoke('read_file_cmd', { path: file.path });
  } catch (err) {
    setStatus(`Cannot preview: ${errorText(err)}`);
    return;
  }
  openEditor(file.path, file.name, content);
}
