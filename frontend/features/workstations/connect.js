// Connecting to a workstation: a relay-client session, then a relay panel on it. A session
// that ends up without a panel is disconnected at once, so no path leaves one open.
import { errorText } from '../../shared/state.js';
import { displayName } from './logic.js';

function release(invoke, sessionId) {
  Promise.resolve()
    .then(() => invoke('relay_client_disconnect', { sessionId }))
    .catch(() => {});
}

// `deps`: invoke, spawnRelayTerminal (null while the grid is not bound), switchSection,
// setStatus. Answers whether a panel opened.
export async function connectWorkstation(ws, { invoke, spawnRelayTerminal, switchSection, setStatus }) {
  const name = displayName(ws);
  setStatus(`Connecting to ${name}...`);
  let sessionId = null;
  try {
    const answer = await invoke('relay_client_connect', { instanceId: ws.id });
    sessionId = typeof answer?.sessionId === 'string' && answer.sessionId ? answer.sessionId : null;
    if (!sessionId) throw new Error('no relay session was opened');
    if (typeof spawnRelayTerminal !== 'function') throw new Error('the terminal grid is not available');
    // False: the grid said why in the status line (full, no remote terminal id).
    if (!(await spawnRelayTerminal(sessionId, name, ws.id))) {
      release(invoke, sessionId);
      return false;
    }
  } catch (err) {
    if (sessionId) release(invoke, sessionId);
    setStatus(`Connect failed: ${errorText(err)}`);
    return false;
  }
  // The panel owns the session from here; closing it disconnects.
  try {
    switchSection('local');
  } catch {
    // the panel is open all the same
  }
  setStatus(`Connected to ${name}`);
  return true;
}
