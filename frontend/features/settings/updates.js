// Update checks, the update banner, the Help menu and the About dialog. None of it runs in a
// browser driving a remote host.
import { invoke, appApi, updaterApi, processApi } from '../../bridge/bridge.js';
import { $, setStatus, panels } from '../../shared/state.js';
import { openOverlay, closeOverlay } from '../../ui/overlays.js';
import { openLink } from './bound.js';
import { loadOr } from '../../shared/load.js';
import {
  UPDATE_POLL_MS,
  WEBSITE_URL,
  REPOSITORY_URL,
  aboutVersionText,
  alphaItemText,
  downloadLabel,
  errorMessage,
  runningQuestion,
  updateCheckOptions,
} from './update-logic.js';

let checking = false;
let lastCheckAt = null;
let pollTimer = null;
let offer = null;
let installing = false;

function isRemote() {
  return document.body.classList.contains('remote-mode');
}

// The time of the last check started (ISO 8601), for display.
export function lastUpdateCheck() {
  return lastCheckAt;
}

export function updateCheckRunning() {
  return checking;
}

// `manual`: asked for by the user, who is told the outcome; automatic checks stay silent.
export async function checkForUpdates(manual) {
  if (isRemote()) return;
  if (checking) {
    if (manual) setStatus('Update check already in progress...');
    return;
  }
  checking = true;
  if (manual) setStatus('Checking for updates...');
  try {
    if (typeof updaterApi?.check !== 'function') return;
    let channel = null;
    try {
      channel = (await invoke('get_config'))?.updateChannel ?? null;
    } catch {
      // no header then
    }
    lastCheckAt = new Date().toISOString();
    const update = await updaterApi.check(updateCheckOptions(channel));
    if (!update) {
      withdrawOffer();
      if (manual) setStatus('You are on the latest version');
      return;
    }
    showBanner(update);
  } catch (err) {
    if (manual) setStatus(`Update check failed: ${errorMessage(err)}`);
  } finally {
    checking = false;
  }
}

export function startUpdatePolling() {
  if (isRemote() || pollTimer !== null) return;
  pollTimer = setInterval(() => checkForUpdates(false), UPDATE_POLL_MS);
}

function showBanner(update) {
  // A download under way keeps its offer and its button.
  if (installing) return;
  offer = update;
  const msg = $('updateMsg');
  if (msg) msg.textContent = `Update available: v${update.version}`;
  const btn = $('updateBtn');
  if (btn) {
    btn.disabled = false;
    btn.textContent = 'Update & Restart';
  }
  const banner = $('updateBanner');
  if (banner) banner.style.display = 'flex';
}

// The server no longer offers an update: an offer shown goes, unless its download is under way.
function withdrawOffer() {
  if (installing) return;
  offer = null;
  const banner = $('updateBanner');
  if (banner) banner.style.display = 'none';
  const msg = $('updateMsg');
  if (msg) msg.textContent = '';
}

async function installUpdate() {
  if (!offer || installing) return;
  const running = panels.filter((p) => !p.terminated).length;
  if (running > 0 && !window.confirm(runningQuestion(running))) return;
  const btn = $('updateBtn');
  installing = true;
  btn.disabled = true;
  btn.textContent = 'Downloading...';
  let total = 0;
  let received = 0;
  try {
    await offer.downloadAndInstall((e) => {
      if (e?.event === 'Started') {
        total = Number(e.data?.contentLength) || 0;
      } else if (e?.event === 'Progress') {
        received += Number(e.data?.chunkLength) || 0;
        if (total) btn.textContent = downloadLabel(received, total);
      }
    });
    if (typeof processApi?.relaunch !== 'function') throw new Error('Restarting is not available');
    await processApi.relaunch();
  } catch (err) {
    btn.disabled = false;
    btn.textContent = 'Retry Update';
    const msg = $('updateMsg');
    if (msg) msg.textContent = `Update failed: ${errorMessage(err)}`;
  } finally {
    installing = false;
  }
}

function setAlphaItem(on) {
  const item = $('menuAlphaChannel');
  if (item) item.textContent = alphaItemText(on);
}

async function toggleAlphaChannel() {
  try {
    const cfg = (await invoke('get_config')) || {};
    const next = cfg.updateChannel === 'alpha' ? 'stable' : 'alpha';
    await invoke('save_config_cmd', { data: { updateChannel: next } });
    setAlphaItem(next === 'alpha');
    setStatus(next === 'alpha' ? 'Alpha channel enabled \u2014 checking for updates...' : 'Switched to stable channel');
    checkForUpdates(true);
  } catch (err) {
    setStatus(`Switching the update channel failed: ${errorMessage(err)}`);
  }
}

async function showAbout() {
  const label = $('aboutVersion');
  openOverlay('aboutOverlay');
  let version = null;
  try {
    version = await appApi.getVersion();
  } catch {
    // shown as "?"
  }
  if (label) label.textContent = aboutVersionText(version);
}

function linkTo(url) {
  return (e) => {
    e.preventDefault();
    openLink(url);
  };
}

// The Help menu, the About dialog and the banner's buttons.
export function initHelpMenu() {
  if (isRemote()) return;
  $('menuCheckUpdates')?.addEventListener('click', () => checkForUpdates(true));
  $('menuAlphaChannel')?.addEventListener('click', () => toggleAlphaChannel());
  $('menuAbout')?.addEventListener('click', () => showAbout());
  $('aboutClose')?.addEventListener('click', () => closeOverlay('aboutOverlay'));
  $('aboutOverlay')?.addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeOverlay('aboutOverlay');
  });
  $('aboutWebsite')?.addEventListener('click', linkTo(WEBSITE_URL));
  $('aboutGithub')?.addEventListener('click', linkTo(REPOSITORY_URL));
  $('updateBtn')?.addEventListener('click', () => installUpdate());
  $('updateDismiss')?.addEventListener('click', () => {
    const banner = $('updateBanner');
    if (banner) banner.style.display = 'none';
  });
  loadOr('Reading the configuration', () => invoke('get_config'), null).then((cfg) =>
    setAlphaItem(cfg?.updateChannel === 'alpha'),
  );
}
