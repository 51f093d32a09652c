// The terminal functions handed to the settings modules at start (the terminal module would
// otherwise import them in a cycle), and small helpers the settings modules share.
import { invoke, openUrl } from '../../bridge/bridge.js';
import { setStatus } from '../../shared/state.js';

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

// Opens an address in the browser; a refusal (the opener takes no "file:" address) goes to the
// status line.
export function openLink(url) {
  Promise.resolve()
    .then(() => openUrl(url))
    .catch((err) => setStatus(`Cannot open ${url}: ${errorText(err)}`));
}

// A failure of the promise goes to the status line.
export function report(label, promise) {
  Promise.resolve(promise).catch((err) => setStatus(`${label} failed: ${errorText(err)}`));
}

export async function workspaceRoot() {
  const cfg = (await invoke('get_config')) || {};
  return cfg.workspaceRoot || '';
}
