// The sidebar sections AGENT CONFIG, PROJECT and GITHUB.
import { invoke } from '../../bridge/bridge.js';
import { $, esc, selectedAgent, plural } from '../../shared/state.js';
import { argToken } from '../../shared/agent-shell.js';
import { loadOr } from '../../shared/load.js';
import { openLink, report, workspaceRoot } from './bound.js';
import {
  ciRunIcon,
  ciRunMeta,
  issueMeta,
  issuePrompt,
  languageBars,
  numberedTitle,
  prMeta,
  prPrompt,
  splitCommit,
  todoPrompt,
  todoSessionName,
  todoText,
} from './logic.js';
import { showFileDetail } from './editor.js';
import { launchClaude } from './launch.js';
import { ICON_FOLDER, ICON_GIT, emptyRow, loadInto } from './sidebar-rows.js';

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
  if (selectedAgent !== agent) return; // another agent was picked meanwhile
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
