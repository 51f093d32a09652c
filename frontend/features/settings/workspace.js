// The workspace panels: the workspace folder (choose, new window, pin, welcome), the Projects
// and Files contents of the sidebar, the AGENT CONFIG, PROJECT and GITHUB sections, and the
// file editor panel.
import { invoke, open } from '../../bridge/bridge.js';
import {
  $,
  esc,
  setStatus,
  panels,
  selectedAgent,
  detailFilePath,
  detailDirty,
  setDetailFilePath,
  setDetailDirty,
  projectExpandedId,
  setProjectExpandedId,
  filterChildren,
  plural,
} from '../../shared/state.js';
import { argToken, joinShellTokens, rawToken } from '../../shared/agent-shell.js';
import { loadOr } from '../../shared/load.js';
import { loadSessions, openSession } from '../sessions/index.js';
import { followWorkspace } from './sidebar-tabs.js';
import {
  terminals,
  errorText,
  gridHasSpace,
  claudeFlagTokens,
  openLink,
  report,
  workspaceRoot,
} from './bound.js';
import {
  analyzePrompt,
  ciRunIcon,
  ciRunMeta,
  fileIndentPx,
  fileLabel,
  fileSizeText,
  globalSessions,
  issueMeta,
  issuePrompt,
  languageBars,
  lastPathComponent,
  numberedTitle,
  prMeta,
  prPrompt,
  projectMeta,
  projectTypeClass,
  repoCountText,
  sessionDotClass,
  slashPath,
  splitCommit,
  todoPrompt,
  todoSessionName,
  todoText,
} from './logic.js';

const AGENT_DOCS_URL = 'https://docs.anthropic.com/en/docs/claude-code/overview';

const ICON_FOLDER = '<span class="sb-item-icon">📁</span>';
const ICON_PAGE = '<span class="sb-item-icon">📄</span>';
const ICON_GIT = '<span class="sb-item-icon">⎇</span>';
const TYPE_ICONS = { rust: '🦀', node: '⬢', python: '🐍', go: 'Go' };

// A claude session with the flag tokens and the given argument tokens; asks for grid space first.
async function launchClaude(name, cwd, argTokens = []) {
  if (!gridHasSpace()) return false;
  const flags = await claudeFlagTokens();
  const command = await joinShellTokens([rawToken('claude'), flags, ...argTokens]);
  await terminals.spawnTerminal(null, name, cwd, command);
  return true;
}

// Workspace folder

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

// Sidebar contents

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

const emptyRow = (text) => `<div class="sb-empty">${esc(text)}</div>`;

// Shows the waiting text while the command runs; a failure shows "Error: " and the error and
// answers null.
async function loadInto(list, waiting, cmd, args) {
  list.innerHTML = emptyRow(waiting);
  try {
    return (await invoke(cmd, args)) || [];
  } catch (err) {
    list.innerHTML = emptyRow(`Error: ${errorText(err)}`);
    return null;
  }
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

// Sidebar sections

function rowsHtml(rows) {
  return rows
    .map(
      (r, i) =>
        `<div class="sb-item${r.cls ? ` ${r.cls}` : ''}" data-idx="${i}"${r.title ? ` title="${esc(r.title)}"` : ''}>` +
        (r.icon ?? '') +
        `<div class="sb-item-body"><div class="sb-item-name">${esc(r.name)}</div>` +
        (r.meta ? `<div class="sb-item-meta">${esc(r.meta)}</div>` : '') +
        (r.bar !== undefined ? `<div class="sb-bar"><div class="sb-bar-fill" style="width:${r.bar}%"></div></div>` : '') +
        '</div></div>',
    )
    .join('');
}

// Draws groups of rows; each row may carry click and dblclick handlers.
function renderGroups(list, groups) {
  const shown = groups.filter((g) => g.rows.length || g.empty);
  list.innerHTML = shown
    .map(
      (g, gi) =>
        `<div class="sb-group" data-group="${gi}"><div class="sb-group-title">${esc(g.title)}</div>` +
        (g.rows.length ? rowsHtml(g.rows) : emptyRow(g.empty)) +
        '</div>',
    )
    .join('');
  shown.forEach((g, gi) => {
    const box = list.querySelector(`.sb-group[data-group="${gi}"]`);
    box.querySelectorAll('.sb-item').forEach((el) => {
      const r = g.rows[Number(el.dataset.idx)];
      if (r.click) {
        el.classList.add('clickable');
        el.addEventListener('click', r.click);
      }
      if (r.dblclick) el.addEventListener('dblclick', r.dblclick);
    });
  });
}

async function listOrEmpty(label, cmd) {
  const answer = await loadOr(label, () => invoke(cmd), []);
  return Array.isArray(answer) ? answer : [];
}

export async function loadAgentConfig() {
  const list = $('agentConfigList');
  if (!list) return;
  const agent = selectedAgent;
  if (agent === 'codex' || agent === 'gemini') {
    const name = agent === 'codex' ? 'Codex Config' : 'Gemini Config';
    const dir = agent === 'codex' ? '.codex' : '.gemini';
    renderGroups(list, [
      {
        title: name,
        rows: [
          {
            name,
            meta: `~/${dir}/`,
            icon: ICON_FOLDER,
            // The back end picks the folder from the agent's name and opens it in the file manager.
            click: () => report('Opening the configuration', invoke('open_agent_config_dir', { agent })),
          },
        ],
      },
    ]);
    return;
  }
  if (agent !== 'claude') {
    list.innerHTML = emptyRow('No agent configuration');
    return;
  }
  list.innerHTML = emptyRow('Loading...');
  const [skills, mcps, memory] = await Promise.all([
    listOrEmpty('Loading the skills', 'get_skills_cmd'),
    listOrEmpty('Loading the MCP servers', 'get_mcps_cmd'),
    listOrEmpty('Loading the memory files', 'get_memory_files_cmd'),
  ]);
  renderGroups(list, [
    {
      title: 'Skills',
      empty: 'No skills found',
      rows: skills.map((s) => ({
        name: s.name,
        meta: s.description,
        title: s.path,
        click: () => report('Opening the skill', showFileDetail(`${String(s.path).replace(/[/\\]+$/, '')}/SKILL.md`)),
      })),
    },
    { title: 'MCP Servers', empty: 'No MCP servers', rows: mcps.map((m) => ({ name: m.name, meta: m.scope })) },
    {
      title: 'Memory',
      empty: 'No memory files',
      rows: memory.map((m) => ({
        name: m.name,
        title: m.path,
        click: () => report('Opening the memory file', showFileDetail(m.path)),
      })),
    },
  ]);
}

export async function loadProject() {
  const list = $('projectList');
  if (!list) return;
  const root = await loadOr('Reading the configuration', workspaceRoot, '');
  const info = await loadInto(list, 'Analyzing project...', 'get_project_info_cmd', { workspace: root });
  if (!info) return;
  const todos = (info.todos ?? []).slice(0, 10);
  renderGroups(list, [
    {
      title: 'Git',
      rows: [
        {
          name: info.branch || 'No git branch',
          meta: `${plural(info.contributorsCount ?? 0, 'contributor')} · ${plural(info.totalFiles ?? 0, 'file')}`,
          icon: ICON_GIT,
        },
      ],
    },
    {
      title: 'Languages',
      rows: languageBars(info.languages).map((l) => ({ name: l.name, meta: plural(l.fileCount, 'file'), bar: l.percent })),
    },
    {
      title: 'Dependencies',
      rows: (info.dependencyFiles ?? []).map((d) => ({ name: d.filename, meta: plural(d.depCount, 'dependency', 'dependencies') })),
    },
    {
      title: 'Recent Commits',
      rows: (info.recentCommits ?? []).map((line) => {
        const c = splitCommit(line);
        return { name: c.message, icon: `<span class="sb-item-icon commit-hash">${esc(c.hash)}</span>` };
      }),
    },
    {
      title: 'TODOs / FIXMEs',
      rows: todos.map((t) => ({
        name: `${t.file}:${t.line}`,
        meta: todoText(t.text),
        dblclick: () => report('Fix', launchClaude(todoSessionName(t), root, [argToken(todoPrompt(t))])),
      })),
    },
  ]);
}

export async function loadGithub() {
  const list = $('githubList');
  if (!list) return;
  list.innerHTML = emptyRow('Loading...');
  const root = await loadOr('Reading the configuration', workspaceRoot, '');
  let info;
  try {
    info = (await invoke('get_github_info_cmd', { workspace: root })) || {};
  } catch {
    list.innerHTML = emptyRow('GitHub not available (is gh CLI installed?)');
    return;
  }
  const prs = info.prs ?? [];
  const issues = info.issues ?? [];
  const runs = info.ciRuns ?? [];
  if (!prs.length && !issues.length && !runs.length) {
    list.innerHTML = emptyRow('No GitHub data found. Is this a GitHub repo?');
    return;
  }
  const link = (item) => () => {
    if (item.url) openLink(String(item.url));
  };
  const work = (title, prompt) => () => report('Starting the session', launchClaude(title, root, [argToken(prompt)]));
  renderGroups(list, [
    {
      title: 'CI / Actions',
      rows: runs.map((r) => {
        const icon = ciRunIcon(r);
        return {
          name: r.displayTitle,
          meta: ciRunMeta(r),
          icon: `<span class="sb-item-icon ${icon.cls}">${icon.glyph}</span>`,
          click: link(r),
        };
      }),
    },
    {
      title: 'Pull Requests',
      rows: prs.map((p) => ({
        name: numberedTitle(p),
        meta: prMeta(p),
        icon: '<span class="sb-item-icon gh-green">⇅</span>',
        click: link(p),
        dblclick: work(numberedTitle(p), prPrompt(p.number)),
      })),
    },
    {
      title: 'Issues',
      rows: issues.map((i) => ({
        name: numberedTitle(i),
        meta: issueMeta(i),
        icon: '<span class="sb-item-icon">◉</span>',
        click: link(i),
        dblclick: work(numberedTitle(i), issuePrompt(i.number)),
      })),
    },
  ]);
}

// File editor panel

function openEditor(path, title, content) {
  setDetailFilePath(path);
  setDetailDirty(false);
  const titleEl = $('detailTitle');
  if (titleEl) titleEl.textContent = title;
  const text = $('detailContent');
  if (text) text.value = String(content ?? '');
  $('detailSave')?.classList.remove('dirty');
  $('detailOverlay')?.classList.add('open');
  text?.focus();
}

export async function showFileDetail(path) {
  let content;
  try {
    content = await invoke('read_file_cmd', { path });
  } catch (err) {
    setStatus(`Error reading file: ${errorText(err)}`);
    return;
  }
  openEditor(path, lastPathComponent(path), content);
}

export function isDetailOpen() {
  return !!$('detailOverlay')?.classList.contains('open');
}

export function closeDetail() {
  if (detailDirty && !window.confirm('Unsaved changes will be lost. Close anyway?')) return;
  setDetailFilePath(null);
  setDetailDirty(false);
  $('detailSave')?.classList.remove('dirty');
  $('detailOverlay')?.classList.remove('open');
}

export async function saveDetail() {
  const path = detailFilePath;
  if (!path) return;
  const content = $('detailContent')?.value ?? '';
  try {
    await invoke('save_file_cmd', { path, content });
  } catch (err) {
    setStatus(`Error saving: ${errorText(err)}`);
    return;
  }
  // Typing during the save keeps the editor dirty.
  if (detailFilePath === path && ($('detailContent')?.value ?? '') === content) {
    setDetailDirty(false);
    $('detailSave')?.classList.remove('dirty');
  }
  setStatus(`Saved: ${lastPathComponent(path)}`);
}
