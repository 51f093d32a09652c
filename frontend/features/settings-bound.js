// The terminal functions handed to the settings modules at start (the terminal module would
// otherwise import them in a cycle).
export const terminals = {
  spawnTerminal: null,
  getAgentFlags: null,
  checkGridSpace: null,
  toggleSidebar: null,
  toggleToolbar: null,
  updateGridSelector: null,
  updateGrid: null,
  fitAllTerminals: null,
  toggleZoom: null,
};

export function bindTerminals(bound) {
  for (const name of Object.keys(terminals)) terminals[name] = bound[name];
}

export function errorText(err) {
  if (err === null || err === undefined) return 'Unknown error';
  return err instanceof Error ? err.message : String(err);
}

export function gridHasSpace() {
  return terminals.checkGridSpace() !== false;
}

// The claude flag tokens of the configuration and the agent settings.
export async function claudeFlagTokens() {
  const flags = await terminals.getAgentFlags();
  return Array.isArray(flags?.flagTokens) ? flags.flagTokens : [];
}
