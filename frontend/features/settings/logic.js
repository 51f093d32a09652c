// Pure rules of the workspace panels and the agent dashboard: labels, layout figures, prompts
// and the settings shown as current. No page, no back end.
import { plural } from '../../shared/state.js';

const FILE_LABELS = {
  rs: '🦀',
  js: 'JS',
  ts: 'TS',
  jsx: 'JX',
  tsx: 'TX',
  py: '🐍',
  go: 'Go',
  json: '{}',
  toml: 'TM',
  yaml: 'YM',
  yml: 'YM',
  md: 'MD',
  html: 'HT',
  css: 'CS',
  scss: 'SC',
  sh: 'SH',
  bat: 'BA',
  ps1: 'PS',
  lock: '🔒',
  sql: 'SQ',
  env: '\u2699',
};

// The label shown in place of an icon, or null for the page icon.
export function fileLabel(extension) {
  return FILE_LABELS[String(extension ?? '').toLowerCase()] ?? null;
}

export function fileIndentPx(depth) {
  return 6 + 12 * (Number(depth) || 0);
}

export function fileSizeText(entry) {
  return !entry?.isDir && Number(entry?.sizeKb) > 0 ? `${entry.sizeKb}KB` : '';
}

export const PROJECT_TYPES = ['rust', 'node', 'python', 'go'];

export function projectTypeClass(type) {
  return PROJECT_TYPES.includes(type) ? `ptype-${type}` : 'ptype-other';
}

export function projectMeta(project) {
  let meta = String(project?.projectType ?? '');
  if (project?.hasGit) meta += ' · git';
  if (Number(project?.sessionCount)) meta += ` · ${plural(project.sessionCount, 'session')}`;
  return meta;
}

export function lastPathComponent(path) {
  const parts = String(path ?? '').split(/[/\\]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

export function slashPath(path) {
  return String(path ?? '').replaceAll('\\', '/');
}

// Inside a project: the cwd equals the project's path or continues it at a "/".
export function isUnderProject(cwd, projectPath) {
  const c = slashPath(cwd);
  const p = slashPath(projectPath).replace(/\/+$/, '');
  if (!p) return false;
  return c === p || c.startsWith(`${p}/`);
}

export function globalSessions(sessions, projects, limit = 20) {
  const paths = (projects ?? []).map((p) => p?.path).filter(Boolean);
  return (sessions ?? []).filter((s) => !paths.some((p) => isUnderProject(s?.cwd ?? '', p))).slice(0, limit);
}

// "m " or "h " in the age text means minutes or hours old.
export function sessionDotClass(age) {
  const a = String(age ?? '');
  return a.includes('m ') || a.includes('h ') ? 'recent' : 'old';
}

export function repoCountText(count) {
  const n = Number(count) || 0;
  return `${n} repo${n > 1 ? 's' : ''}`;
}

// Widths in percent of the largest count, for the first eight languages.
export function languageBars(languages) {
  const list = (languages ?? []).slice(0, 8);
  const max = Math.max(0, ...(languages ?? []).map((l) => Number(l?.fileCount) || 0));
  return list.map((l) => ({
    name: String(l?.name ?? ''),
    fileCount: Number(l?.fileCount) || 0,
    percent: max > 0 ? Math.round(((Number(l?.fileCount) || 0) / max) * 100) : 0,
  }));
}

export function splitCommit(line) {
  const text = String(line ?? '');
  const space = text.indexOf(' ');
  const hash = space < 0 ? text : text.slice(0, space);
  return { hash: hash.slice(0, 7), message: space < 0 ? '' : text.slice(space + 1) };
}

export function todoText(text) {
  return String(text ?? '').slice(0, 80);
}

export function analyzePrompt(path) {
  return (
    `Read and analyze the file @${slashPath(path)} in depth. ` +
    'Share one genuinely interesting or non-obvious insight about this file — ' +
    'something about its design, patterns, hidden complexity, or role in the project that would surprise or inform the developer. ' +
    'Keep it concise (a short paragraph). ' +
    'Then ask: "Is there something specific about this file you\'d like to know, or a task you\'d like me to do with it?"'
  );
}

export function todoPrompt(todo) {
  return `Fix the TODO/FIXME at ${todo.file}:${todo.line}. Read the file, understand the TODO, and implement the fix.`;
}

export function todoSessionName(todo) {
  return `Fix: ${todo.file}:${todo.line}`;
}

export function prPrompt(number) {
  return `Review PR #${number}. Run gh pr diff ${number} to see changes, then provide a thorough review.`;
}

export function issuePrompt(number) {
  return (
    `Work on issue #${number}. First read the issue with gh issue view ${number}, ` +
    'understand what needs to be done, then implement a solution.'
  );
}

export function ciRunIcon(run) {
  if (run?.conclusion === 'success') return { glyph: '✓', cls: 'gh-green' };
  if (run?.conclusion === 'failure') return { glyph: '✗', cls: 'gh-red' };
  if (run?.status === 'in_progress') return { glyph: '◎', cls: 'gh-blue' };
  return { glyph: '○', cls: 'gh-blue' };
}

export function ciRunMeta(run) {
  return run?.conclusion ? `${run.status ?? ''} · ${run.conclusion}` : String(run?.status ?? '');
}

export function prMeta(pr) {
  return `${pr?.state ?? ''} · ${pr?.author?.login || 'unknown'}`;
}

export function issueMeta(issue) {
  const labels = (issue?.labels ?? []).map((l) => (typeof l === 'string' ? l : (l?.name ?? ''))).filter((l) => l !== '');
  return labels.length ? `${issue?.state ?? ''} · ${labels.join(', ')}` : String(issue?.state ?? '');
}

export function numberedTitle(item) {
  return `#${item?.number ?? ''} ${item?.title ?? ''}`;
}

export const PROVIDER_NAMES = { claude: 'Claude Code', codex: 'Codex CLI', gemini: 'Gemini CLI' };

export function providerName(provider) {
  return PROVIDER_NAMES[provider] ?? String(provider);
}

export const INSTALL_COMMANDS = {
  claude: 'npm install -g @anthropic-ai/claude-code',
  codex: 'npm install -g @openai/codex',
  gemini: 'npm install -g @google/gemini-cli',
};

export const MODELS = ['opus', 'sonnet', 'haiku'];
export const EFFORTS = ['max', 'high', 'medium', 'low', 'auto'];

const present = (v) => v !== undefined && v !== null && v !== '';

// The project's value, else the global one, else the default.
export function currentSetting(settings, key, fallback) {
  const project = settings?.projectSettings?.[key];
  if (present(project)) return project;
  const global = settings?.globalSettings?.[key];
  return present(global) ? global : fallback;
}

export function currentSettings(settings) {
  return {
    model: String(currentSetting(settings, 'model', 'sonnet')),
    effortLevel: String(currentSetting(settings, 'effortLevel', 'auto')),
    skipPermissions: currentSetting(settings, 'skipPermissions', false) === true,
  };
}

export function capitalize(text) {
  const t = String(text ?? '');
  return t.charAt(0).toUpperCase() + t.slice(1);
}

export function usageRow(entry) {
  return { label: String(entry?.label || entry?.model || 'Unknown'), value: String(entry?.value ?? '') };
}
