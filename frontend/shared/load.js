// Loads that fall back and saves that report: a failure reaches the status line, so a failed
// load never looks like "nothing there" and a failed save never looks done.
import { invoke } from '../bridge/bridge.js';
import { failureText, notAvailableHere, setStatus } from './state.js';

// A fallback for callers that act only on a load that succeeded.
export const LOAD_FAILED = Symbol('load failed');

// The answer of `load()`, or `fallback` when it fails; the failure is said as
// "{label} failed: {error}".
export async function loadOr(label, load, fallback, say = setStatus) {
  try {
    return await load();
  } catch (err) {
    if (!notAvailableHere(err)) say(failureText(`${label} failed`, err));
    return fallback;
  }
}

// Saves keys of the configuration; answers whether the save succeeded, a failure said as
// "{label} failed: {error}".
export async function saveConfigKeys(label, data, say = setStatus) {
  try {
    await invoke('save_config_cmd', { data });
    return true;
  } catch (err) {
    say(failureText(`${label} failed`, err));
    return false;
  }
}

// For a control that showed a configuration value before saving it: when the save fails,
// `showSaved` is given the configuration as saved, so the control shows what holds.
export async function saveShown(label, data, showSaved, say = setStatus) {
  if (await saveConfigKeys(label, data, say)) return true;
  // The save's failure is already said; without the saved record the control stays as it is.
  const saved = await invoke('get_config').catch(() => null);
  if (saved && typeof saved === 'object') showSaved(saved);
  return false;
}
