// Pure rules of the update flow and the Help menu, kept apart so node can test them.

// The automatic check repeats every four hours.
export const UPDATE_POLL_MS = 4 * 60 * 60 * 1000;

export const WEBSITE_URL = 'https://mirevolt.dev';
export const REPOSITORY_URL = 'https://github.com/mirevolt/mirevolt';

// The options of the updater's check: the alpha channel asks with a header.
export function updateCheckOptions(channel) {
  return channel === 'alpha' ? { headers: { 'X-Update-Channel': 'alpha' } } : {};
}

export function alphaItemText(on) {
  return on ? 'Alpha Channel  \u2713' : 'Alpha Channel';
}

// The update button while downloading; without a known total no percentage is shown.
export function downloadLabel(received, total) {
  if (!(total > 0)) return 'Downloading...';
  return `Downloading... ${Math.round((received / total) * 100)}%`;
}

export function runningQuestion(count) {
  return `${count} terminal(s) still running. Update will restart the app. Continue?`;
}

// An error's message, else the error itself.
export function errorMessage(err) {
  return err?.message ? err.message : String(err);
}

// "v" and the version, "v?" when the version could not be asked.
export function aboutVersionText(version) {
  return typeof version === 'string' && version !== '' ? `v${version}` : 'v?';
}
