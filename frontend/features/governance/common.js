// What the governance views share: the controller status read, the sign-in button of their
// signed-out states, the step-up before a guarded action, and the failure texts.
import { invoke, listen, openUrl } from '../../bridge/bridge.js';
import { cloudControllerInfo, detectDesktopOs, errorText, inRemoteBrowser, setStatus } from '../../shared/state.js';
import { loadOr } from '../../shared/load.js';
import {
  STEP_UP_KEYRING_WAIT_STATUS,
  controllerSignIn,
  ensureControllerStepUp,
  getControllerStatus,
} from '../controller.js';
import { isControllerSignedIn } from './logic.js';

// The status, or null when it cannot be read.
export function readControllerStatus() {
  // The controller commands are the desktop's only.
  if (inRemoteBrowser()) return Promise.resolve(null);
  return loadOr('Reading the controller status', () => getControllerStatus({ invoke }), null);
}

// Signed in as a controller: the context known from the last refresh, else the back end's word.
export async function controllerSignedIn() {
  return cloudControllerInfo !== null || isControllerSignedIn(await readControllerStatus());
}

// A list read only while signed in as a controller; signed out or failing, an empty list.
export async function listWhenSignedIn(label, read) {
  if (!isControllerSignedIn(await readControllerStatus())) return [];
  return loadOr(label, read, []);
}

export const SIGN_IN_BUTTON = '<button class="cv-btn gov-sign-in" type="button">Sign in as controller</button>';

export async function startControllerSignIn() {
  try {
    await controllerSignIn({ invoke, openUrl, detectDesktopOs });
    setStatus('Opening controller sign-in in your browser...');
  } catch (err) {
    setStatus(`Controller sign-in failed: ${errorText(err)}`);
  }
}

export function bindSignInButtons(root) {
  for (const button of root?.querySelectorAll('.gov-sign-in') ?? []) {
    button.addEventListener('click', startControllerSignIn);
  }
}

// The step-up is the front end's own step: whatever stops it (the flow's error or time-out, or
// a failing start) is raised as an Error, so the view reports it as one.
export async function requireStepUp(status) {
  try {
    await ensureControllerStepUp({
      invoke,
      listen,
      openUrl,
      status,
      onKeyringWait: () => setStatus(STEP_UP_KEYRING_WAIT_STATUS),
    });
  } catch (err) {
    throw err instanceof Error ? err : new Error(errorText(err));
  }
}

// A command's failure is its error text; an error of the front end itself reads "Error: …".
export function failureText(err) {
  return err instanceof Error ? `Error: ${err.message}` : errorText(err);
}

// Runs `load` so that only the newest of overlapping loads renders: a slow answer that arrives
// after a newer one is dropped.
export function latestOnly(load) {
  let generation = 0;
  return async (...args) => {
    const mine = ++generation;
    return load(() => mine === generation, ...args);
  };
}

// A view's own refresh while its section is shown: started once, stopped on leaving.
export function refreshTimer(load, ms) {
  let timer = null;
  return {
    start() {
      if (timer === null) timer = setInterval(load, ms);
    },
    stop() {
      if (timer !== null) clearInterval(timer);
      timer = null;
    },
  };
}
