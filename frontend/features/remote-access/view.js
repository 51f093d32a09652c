// The Remote Access overlay's state and its drawing: what the back end said last, shown. Every
// function takes the panel, which also carries the helpers handed over at start.
import { errorText } from '../../shared/state.js';
import { STOPPED, qrPayload, reachableAddress, statusOf } from './logic.js';

export function createPanel(deps) {
  return {
    ...deps,
    status: STOPPED,
    hasPassword: false,
    mode: 'loopbackOnly',
    tunnelUrl: null,
    tunnelBusy: false,
    errorHtml: null,
    qrShown: false,
  };
}

export const firstUrl = (p) => p.status.urls[0] ?? null;

export function setText(p, id, text) {
  const el = p.getById(id);
  if (el) el.textContent = text;
}

function setDisabled(p, id, disabled) {
  const el = p.getById(id);
  if (el) el.disabled = disabled;
}

function setShown(p, id, shown) {
  const el = p.getById(id);
  if (el) el.style.display = shown ? '' : 'none';
}

export function setTunnelStart(p, text, disabled) {
  const btn = p.getById('tunnelStartBtn');
  if (!btn) return;
  btn.textContent = text;
  btn.disabled = disabled;
}

export function updateRemoteMenuState(p, running) {
  setDisabled(p, 'menuRemoteStop', running !== true);
}

function renderUrls(p) {
  const list = p.getById('remoteUrls');
  if (!list) return;
  if (p.errorHtml !== null) list.innerHTML = `<div class="remote-url remote-err">${p.errorHtml}</div>`;
  else if (!p.status.urls.length) list.innerHTML = '<div class="remote-url remote-none">No remote URL available yet.</div>';
  else list.innerHTML = p.status.urls.map((u) => `<div class="remote-url">${p.esc(u)}</div>`).join('');
}

function renderPassword(p) {
  const state = p.getById('remotePasswordState');
  if (state) {
    state.textContent = p.hasPassword ? 'Enabled' : 'Not set';
    state.classList.toggle('remote-on', p.hasPassword);
  }
  setShown(p, 'remotePasswordForm', !p.hasPassword);
  setShown(p, 'remotePasswordClearRow', p.hasPassword);
  const input = p.getById('remotePasswordInput');
  if (input) input.value = '';
}

// The canvas, the note and the button always tell the same thing: a code is drawn only while
// the button reads "Hide QR Code".
export function renderQr(p) {
  const canvas = p.getById('remoteQrCanvas');
  const target = p.status.running
    ? reachableAddress({ urls: p.status.urls, mode: p.mode, tunnelUrl: p.tunnelUrl })
    : null;
  const note = target?.note ?? null;
  setText(p, 'remoteQrNote', note ?? '');
  setShown(p, 'remoteQrNote', note !== null);
  setDisabled(p, 'remoteQrBtn', note !== null);
  if (p.qrShown && target?.url) {
    try {
      p.drawQrCode(canvas, qrPayload(target.url));
    } catch (err) {
      p.qrShown = false;
      p.setStatus(`Failed to generate QR: ${errorText(err)}`);
    }
  } else {
    p.qrShown = false;
  }
  if (canvas) canvas.style.display = p.qrShown ? '' : 'none';
  setText(p, 'remoteQrBtn', p.qrShown ? 'Hide QR Code' : 'Show QR Code');
}

export function renderTunnel(p) {
  if (p.tunnelBusy) return;
  setDisabled(p, 'tunnelStopBtn', !p.tunnelUrl);
  setTunnelStart(p, p.tunnelUrl ? 'Tunnel Active' : 'Enable Internet Access', !!p.tunnelUrl);
  if (p.tunnelUrl) setText(p, 'tunnelUrl', `${p.tunnelUrl}/`);
  else if (!p.getById('tunnelUrl')?.querySelector('.remote-err')) setText(p, 'tunnelUrl', 'Not running');
}

function render(p) {
  setText(p, 'remoteStatus', p.status.running ? 'Running' : 'Stopped');
  setText(p, 'remotePort', p.status.port === null ? '-' : String(p.status.port));
  renderUrls(p);
  const none = !p.status.urls.length;
  setDisabled(p, 'remoteOpenBtn', none);
  setDisabled(p, 'remoteCopyBtn', none);
  setDisabled(p, 'remoteStopBtn', !p.status.running);
  setDisabled(p, 'remoteStartBtn', p.status.running || !p.hasPassword);
  renderPassword(p);
  renderQr(p);
  renderTunnel(p);
}

// Reads what the back end holds now; a read that fails keeps what was shown last.
async function readState(p) {
  const [host, auth, tunnel, config] = await Promise.allSettled([
    p.invoke('get_remote_host_status'),
    p.invoke('get_remote_auth_info'),
    p.invoke('get_tunnel_status'),
    p.invoke('get_config'),
  ]);
  if (host.status === 'fulfilled') p.status = statusOf(host.value);
  if (auth.status === 'fulfilled') p.hasPassword = auth.value?.hasPassword === true;
  if (tunnel.status === 'fulfilled') {
    const t = tunnel.value;
    p.tunnelUrl = t?.running === true && typeof t.url === 'string' ? t.url : null;
  }
  if (config.status === 'fulfilled' && typeof config.value?.remoteExposureMode === 'string') {
    p.mode = config.value.remoteExposureMode;
  }
  const failed = [host, auth, tunnel, config].find((r) => r.status === 'rejected');
  if (failed) p.setStatus(`Reading the remote access state failed: ${errorText(failed.reason)}`);
  updateRemoteMenuState(p, p.status.running);
}

// Every action ends here: the panel shows the back end's state, and a failure text only
// until the next action.
export async function refresh(p, failureHtml = null) {
  await readState(p);
  p.errorHtml = failureHtml;
  render(p);
}

export async function showRemoteOverlay(p, failureHtml = null) {
  await refresh(p, failureHtml);
  p.getById('remoteOverlay')?.classList.add('visible');
}

export function hideRemoteOverlay(p) {
  p.getById('remoteOverlay')?.classList.remove('visible');
}

// At start only the menu follows the server; the overlay reads the rest when it opens.
export async function readServerState(p) {
  let answer = STOPPED;
  try {
    answer = await p.invoke('get_remote_host_status');
  } catch {
    // shown as stopped
  }
  p.status = statusOf(answer);
  updateRemoteMenuState(p, p.status.running);
}
