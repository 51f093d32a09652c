// Agent command lines: shell tokens, quoting for the host's shell, and the argv of each agent.
import { invoke } from '../bridge/bridge.js';

export const rawToken = (value) => ({ kind: 'raw', value: String(value ?? '') });
export const argToken = (value) => ({ kind: 'arg', value: String(value ?? '') });

// A raw flag followed by its value as an argument; nothing for an empty value.
export function optionTokens(flag, value) {
  if (value === null || value === undefined || value === '') return [];
  return [rawToken(flag), argToken(value)];
}

// PowerShell also closes a single-quoted string at the typographic single quotes,
// so those are doubled along with the ASCII one.
const POWERSHELL_QUOTES = /['\u2018\u2019\u201A\u201B]/g;

export function quoteArg(value, hostOs) {
  const text = String(value);
  if (hostOs === 'windows') return `'${text.replace(POWERSHELL_QUOTES, (q) => q + q)}'`;
  return `'${text.replaceAll("'", `'"'"'`)}'`;
}

// Flattens one level, drops empty entries, quotes argument tokens, joins with single spaces.
export function joinTokensFor(tokens, hostOs) {
  const pieces = [];
  for (const entry of tokens.flat(1)) {
    if (entry?.kind === 'arg') pieces.push(quoteArg(entry.value, hostOs));
    else if (entry?.kind === 'raw' && entry.value !== '') pieces.push(String(entry.value));
  }
  return pieces.join(' ');
}

let hostOsPromise = null;

// Asked once per page; a failed answer counts as "windows".
export function getHostOs() {
  if (!hostOsPromise) {
    hostOsPromise = invoke('get_host_os_cmd').then(
      (os) => String(os),
      () => 'windows',
    );
  }
  return hostOsPromise;
}

// Tests replace the host's answer; null asks the back end again.
export function _setHostOs(os) {
  hostOsPromise = os === null ? null : Promise.resolve(os);
}

export async function joinShellTokens(tokens) {
  return joinTokensFor(tokens, await getHostOs());
}

const settingText = (project, global, key) => {
  const own = project?.[key];
  if (own !== undefined && own !== null && own !== '') return String(own);
  const shared = global?.[key];
  return shared !== undefined && shared !== null && shared !== '' ? String(shared) : '';
};

// The claude options that follow from the configuration and the agent's own settings
// (`projectSettings` and `globalSettings` of the agent settings answer).
export function agentFlagTokens(cfg, agentSettings) {
  const project = agentSettings?.projectSettings || {};
  const global = agentSettings?.globalSettings || {};
  const tokens = [];
  if (cfg?.skipPermissions === true) tokens.push(rawToken('--dangerously-skip-permissions'));
  tokens.push(...optionTokens('--model', settingText(project, global, 'model')));
  const effort = settingText(project, global, 'effortLevel');
  if (effort !== 'auto') tokens.push(...optionTokens('--effort', effort));
  return tokens;
}

export const AGENTS = ['claude', 'codex', 'gemini', 'terminal'];

// A session without an agent, or with an unknown one, is a claude session.
export function sessionAgent(session) {
  const agent = session?.agent;
  return AGENTS.includes(agent) ? agent : 'claude';
}

// Tokens that resume a past session.
export function resumeTokens(agent, sessionId, flagTokens = []) {
  switch (agent) {
    case 'claude':
      return [rawToken('claude'), flagTokens, rawToken('--resume'), argToken(sessionId)];
    case 'codex':
      return [rawToken('codex'), rawToken('resume'), argToken(sessionId)];
    case 'gemini':
      return [rawToken('gemini'), rawToken('--resume'), argToken(sessionId)];
    default:
      return [];
  }
}

// Keeps ASCII letters, digits, space and _ - / : . , only.
export function sanitizeTask(text) {
  return String(text ?? '').replace(/[^A-Za-z0-9 _\-/:.,]/g, '');
}

const UNNAMED = {
  claude: 'New Session',
  codex: 'New Codex Session',
  gemini: 'New Gemini Session',
  terminal: 'Terminal',
};

// The command tokens and panel name of a new session; `task` is already sanitised.
export function newSessionPlan(agent, task, flagTokens = []) {
  const kind = UNNAMED[agent] ? agent : 'claude';
  if (!task) {
    const base = { claude: [rawToken('claude'), flagTokens], codex: [rawToken('codex')], gemini: [rawToken('gemini')], terminal: [] };
    return { tokens: base[kind], name: UNNAMED[kind] };
  }
  const withTask = {
    claude: [rawToken('claude'), flagTokens, argToken(`Starting task: ${task}`)],
    codex: [rawToken('codex'), argToken(task)],
    gemini: [rawToken('gemini'), argToken(task)],
    terminal: [rawToken(task)],
  };
  return { tokens: withTask[kind], name: task };
}
