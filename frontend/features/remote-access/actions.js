// What the Remote Access controls do: the server, its password, the QR code, the quick tunnel
// and the connect prompt. Each takes the panel of view.js and ends by showing the outcome.
import { errorText, failureText } from '../../shared/state.js';
import { CONNECT_PROMPT, CONNECT_REFUSED, connectTarget, statusOf } from './logic.js';
import {
  firstUrl,
  refresh,
  renderQr,
  renderTunnel,
  setText,
  setTunnelStart,
  showRemoteOverlay,
} from './view.js';

async function writeClipboard(text) {
  if (!globalThis.navigator?.clipboard?.writeText) throw new Error('No clipboard');
  await globalThis.navigator.clipboard.writeText(text);
}

export async function copyRemoteUrl(p) {
  const url = firstUrl(p);
  if (!url) return;
  try {
    await writeClipboard(url);
    p.setStatus('Remote URL copied');
  } catch {
    p.setStatus('Failed to copy remote URL');
  }
}

export async function openRemoteUrl(p) {
  const url = firstUrl(p);
  if (!url) return;
  try {
    await p.openUrl(url);
  } catch {
    p.setStatus('Failed to open remote URL');
  }
}

export async function startRemoteAccess(p) {
  let answer;
  try {
    answer = await p.invoke('start_remote_host');
  } catch (err) {
    await showRemoteOverlay(p, p.escErr(err));
    p.setStatus('Remote access failed');
    return;
  }
  const started = statusOf(answer);
  await showRemoteOverlay(p);
  p.setStatus(`Remote access: ON (${started.port ?? '-'})`);
  if (started.urls.length) {
    try {
      await writeClipboard(started.urls[0]);
      p.setStatus('Remote URL copied');
    } catch {
      // the address is in the overlay
    }
  }
}

export async function stopRemoteAccess(p) {
  try {
    await p.invoke('stop_remote_host');
  } catch {
    p.setStatus('Failed to stop remote access');
    return;
  }
  await showRemoteOverlay(p);
  p.setStatus('Remote access: OFF');
}

export async function setPassword(p) {
  const password = p.getById('remotePasswordInput')?.value ?? '';
  if (password === '') return;
  try {
    await p.invoke('set_remote_password', { password });
  } catch (err) {
    p.setStatus(`Failed to set password: ${errorText(err)}`);
    return;
  }
  await refresh(p);
  p.setStatus('Remote password set');
}

export async function removePassword(p) {
  try {
    await p.invoke('clear_remote_password');
  } catch (err) {
    p.setStatus(`Failed to remove password: ${errorText(err)}`);
    return;
  }
  await refresh(p);
  p.setStatus('Remote password removed');
}

export function toggleQr(p) {
  if (!p.qrShown && !firstUrl(p)) {
    p.setStatus('Start remote access first');
    return;
  }
  p.qrShown = !p.qrShown;
  renderQr(p);
}

function showTunnelFailure(p, err) {
  const line = p.getById('tunnelUrl');
  if (line) line.innerHTML = `<span class="remote-err">${p.escErr(err)}</span>`;
  const download = p.getById('tunnelDownloadBtn');
  if (download && errorText(err).includes('not found')) download.style.display = '';
  setTunnelStart(p, 'Enable Internet Access', false);
}

export async function startTunnel(p) {
  p.tunnelBusy = true;
  setTunnelStart(p, 'Starting tunnel...', true);
  let address;
  try {
    address = await p.invoke('start_tunnel');
  } catch (err) {
    p.tunnelBusy = false;
    showTunnelFailure(p, err);
    return;
  }
  p.tunnelBusy = false;
  const text = String(address ?? '');
  p.tunnelUrl = text || null;
  renderTunnel(p);
  renderQr(p);
  p.setStatus('Tunnel active');
  try {
    await writeClipboard(text);
    p.setStatus('Tunnel URL copied!');
  } catch {
    // the address is in the overlay
  }
}

export async function stopTunnel(p) {
  try {
    await p.invoke('stop_tunnel');
  } catch (err) {
    p.setStatus(`Failed to stop tunnel: ${errorText(err)}`);
    return;
  }
  p.tunnelUrl = null;
  setText(p, 'tunnelUrl', 'Not running');
  renderTunnel(p);
  renderQr(p);
  p.setStatus('Tunnel stopped');
}

export async function downloadTunnelProgram(p) {
  const btn = p.getById('tunnelDownloadBtn');
  if (!btn) return;
  btn.textContent = 'Downloading...';
  btn.disabled = true;
  try {
    await p.invoke('download_cloudflared');
  } catch (err) {
    btn.textContent = 'Download failed - retry';
    btn.disabled = false;
    p.setStatus(failureText('Download failed', err));
    return;
  }
  btn.style.display = 'none';
  btn.textContent = 'Download cloudflared';
  btn.disabled = false;
  setTunnelStart(p, 'Enable Internet Access', false);
  p.setStatus('cloudflared downloaded! Click Enable Internet Access.');
}

// The shell opens no page windows: the address goes to the system's browser.
export async function connectToRemote(p) {
  const answer = globalThis.prompt?.(CONNECT_PROMPT);
  if (answer === null || answer === undefined || !String(answer).trim()) return;
  const target = connectTarget(answer);
  if (!target) {
    p.setStatus(CONNECT_REFUSED);
    return;
  }
  try {
    await p.openUrl(target);
    p.setStatus(`Opened ${target} in the browser`);
  } catch (err) {
    p.setStatus(`Failed to open remote URL: ${errorText(err)}`);
  }
}
