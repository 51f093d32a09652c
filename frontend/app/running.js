// Running terminals told apart: agents (a command that starts `claude`, `codex` or `gemini`)
// and the rest (shells and other commands), as the tray's tooltip counts them.
const AGENT_PROGRAMS = ['claude', 'codex', 'gemini'];

export function isAgentCommand(command) {
  const word = String(command ?? '').trim().split(/[\s;&|]/, 1)[0] || '';
  return AGENT_PROGRAMS.includes(word.slice(word.lastIndexOf('/') + 1));
}

// `list` is what `list_running_terminals` answers.
export function runningCounts(list) {
  const counts = { agents: 0, terminals: 0 };
  for (const t of Array.isArray(list) ? list : []) {
    if (isAgentCommand(t?.command)) counts.agents += 1;
    else counts.terminals += 1;
  }
  return counts;
}

const counted = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// "1 agent", "2 terminals", "1 agent and 2 terminals"; empty for none.
export function runningText({ agents = 0, terminals = 0 }) {
  if (agents && terminals) return `${counted(agents, 'agent')} and ${counted(terminals, 'terminal')}`;
  if (agents) return counted(agents, 'agent');
  if (terminals) return counted(terminals, 'terminal');
  return '';
}
