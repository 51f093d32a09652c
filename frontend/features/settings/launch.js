// Starts a claude session from the sidebar: the configured flags, asking for grid space first.
import { joinShellTokens, rawToken } from '../../shared/agent-shell.js';
import { terminals, gridHasSpace, claudeFlagTokens } from './bound.js';

export async function launchClaude(name, cwd, argTokens = []) {
  if (!gridHasSpace()) return false;
  const flags = await claudeFlagTokens();
  const command = await joinShellTokens([rawToken('claude'), flags, ...argTokens]);
  await terminals.spawnTerminal(null, name, cwd, command);
  return true;
}
