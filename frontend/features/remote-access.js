// The Remote menu and the Remote Access overlay: the remote-access server, its password, the QR
// code for a phone, and the quick tunnel. The connected-devices list inside it is the frame's.
import { errorText } from '../app/state.js';
import { LOAD_FAILED, loadOr } from '../app/load.js';

const STOPPED = Object.freeze({ running: false, port: null, hostName: null, urls: [] });
const DEFAULT_PORT = '3210';
const CONNECT_PROMPT = 'Enter remote Mirevolt URL:\n(e.g. http://192.168.1.10:3210)';
const WEB_SCHEMES = ['http:', 'https:'];

// What a phone scans: the host and port of the first address.
export function qrPayload(url) {
  const parsed = new URL(url);
  return `mirevolt://connect?host=${encodeURIComponent(parsed.hostname)}&port=${parsed.port || DEFAULT_PORT}`;
}

// The address typed at the connect prompt, or null when it is blank or not a web address.
export function connectTarget(answer) {
  const text = String(answer ?? '').trim();
  if (!text) return null;
  try {
    const url = new URL(text);
    return WEB_SCHEMES.includes(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

function statusOf(answer) {
  if (!answer || typeof answer !== 'object') return STOPPED;
  return {
    running: answer.running === true,
    port: answer.port ?? null,
    hostName: answer.hostName ?? null,
    urls: Array.isArray(answer.urls) ? answer.urls.filter((u) => typeof u === 'string') : [],
  };
}

export function initRemoteAccessFeature(deps) {
  const { invoke, openUrl, getById, setStatus, esc, escErr, drawQrCode } = deps;
  let status = STOPPED;
  let qrShown = false;

  const on = (id, type, fn) => getById(id)?.addEventListener(type, fn);
  const firstUrl = () => status.urls[0] ?? null;

  function setText(id, text) {
    const el = getById(id);
    if (el) el.textContent = text;
  }

  function setDisabled(id, disabled) {
    const el = getById(id);
    if (el) el.disabled = disabled;
  }

  function updateRemoteMenuState(running) {
    setDisabled('menuRemoteStop', running !== true);
  }

  function renderUrls(errorHtml = null) {
    const list = getById('remoteUrls');
    if (!list) return;
    if (errorHtml !== null) list.innerHTML = `<div class="remote-url remote-err">${errorHtml}</div>`;
    else if (!status.urls.length) list.innerHTML = '<div class="remote-url remote-none">No remote URL available yet.</div>';
    else list.innerHTML = status.urls.map((u) => `<div class="remote-url">${esc(u)}</div>`).join('');
  }

  function hideQr() {
    qrShown = false;
    const canvas = getById('remoteQrCanvas');
    if (canvas) canvas.style.display = 'none';
    setText('remoteQrBtn', 'Show QR Code');
  }

  async function loadPasswordState() {
    const info = await loadOr('Reading the remote password state', () => invoke('get_remote_auth_info'), LOAD_FAILED, setStatus);
    if (info === LOAD_FAILED) return;
    const has = info?.hasPassword === true;
    const state = getById('remotePasswordState');
    if (state) {
      state.textContent = has ? 'Enabled' : 'Not set';
      state.classList.toggle('remote-on', has);
    }
    const form = getById('remotePasswordForm');
    if (form) form.style.display = has ? 'none' : '';
    const clear = getById('remotePasswordClearRow');
    if (clear) clear.style.display = has ? '' : 'none';
    const input = getById('remotePasswordInput');
    if (input) input.value = '';
  }

  function showRemoteOverlay(answer, errorHtml = null) {
    status = statusOf(answer);
    setText('remoteStatus', status.running ? 'Running' : 'Stopped');
    setText('remotePort', status.port === null ? '-' : String(status.port));
    renderUrls(errorHtml);
    const none = !status.urls.length;
    setDisabled('remoteOpenBtn', none);
    setDisabled('remoteCopyBtn', none);
    setDisabled('remoteStopBtn', !status.running);
    if (none) hideQr();
    loadPasswordState();
    getById('remoteOverlay')?.classList.add('visible');
  }

  function hideRemoteOverlay() {
    getById('remoteOverlay')?.classList.remove('visible');
  }

  async function writeClipboard(text) {
    if (!globalThis.navigator?.clipboard?.writeText) throw new Error('No clipboard');
    await globalThis.navigator.clipboard.writeText(text);
  }

  async function copyRemoteUrl() {
    const url = firstUrl();
    if (!url) return;
    try {
      await writeClipboard(url);
      setStatus('Remote URL copied');
    } catch {
      setStatus('Failed to copy remote URL');
    }
  }

  async function openRemoteUrl() {
    const url = firstUrl();
    if (!url) return;
    try {
      await openUrl(url);
    } catch {
      setStatus('Failed to open remote URL');
    }
  }

  async function startRemoteAccess() {
    let answer;
    try {
      answer = await invoke('start_remote_host');
    } catch (err) {
      updateRemoteMenuState(false);
      setStatus('Remote access failed');
      showRemoteOverlay(STOPPED, escErr(err));
      return;
    }
    const started = statusOf(answer);
    updateRemoteMenuState(started.running);
    setStatus(`Remote access: ON (${started.port ?? '-'})`);
    showRemoteOverlay(started);
    if (started.urls.length) {
      try {
        await writeClipboard(started.urls[0]);
        setStatus('Remote URL copied');
      } catch {
        // the address is in the overlay
      }
    }
  }

  async function stopRemoteAccess() {
    let answer;
    try {
      answer = await invoke('stop_remote_host');
    } catch {
      setStatus('Failed to stop remote access');
      return;
    }
    updateRemoteMenuState(statusOf(answer).running);
    setStatus('Remote access: OFF');
    showRemoteOverlay(answer);
  }

  async function setPassword() {
    const input = getById('remotePasswordInput');
    const password = input?.value ?? '';
    if (password === '') return;
    try {
      await invoke('set_remote_password', { password });
    } catch (err) {
      setStatus(`Failed to set password: ${errorText(err)}`);
      return;
    }
    setStatus('Remote password set');
    await loadPasswordState();
  }

  async function removePassword() {
    try {
      await invoke('clear_remote_password');
    } catch (err) {
      setStatus(`Failed to remove password: ${errorText(err)}`);
      return;
    }
    setStatus('Remote password removed');
    await loadPasswordState();
  }

  function toggleQr() {
    if (qrShown) {
      hideQr();
      return;
    }
    const url = firstUrl();
    if (!url) {
      setStatus('Start remote access first');
      return;
    }
    const canvas = getById('remoteQrCanvas');
    try {
      drawQrCode(canvas, qrPayload(url));
    } catch (err) {
      setStatus(`Failed to generate QR: ${errorText(err)}`);
      return;
    }
    canvas.style.display = '';
    qrShown = true;
    setText('remoteQrBtn', 'Hide QR Code');
  }

  function setTunnelStart(text, disabled) {
    const btn = getById('tunnelStartBtn');
    if (!btn) return;
    btn.textContent = text;
    btn.disabled = disabled;
  }

  async function startTunnel() {
    setTunnelStart('Starting tunnel...', true);
    const line = getById('tunnelUrl');
    let address;
    try {
      address = await invoke('start_tunnel');
    } catch (err) {
      if (line) line.innerHTML = `<span class="remote-err">${escErr(err)}</span>`;
      const download = getById('tunnelDownloadBtn');
      if (download && errorText(err).includes('not found')) download.style.display = '';
      setTunnelStart('Enable Internet Access', false);
      return;
    }
    const text = String(address ?? '');
    if (line) line.textContent = `${text}/`;
    setDisabled('tunnelStopBtn', false);
    setTunnelStart('Tunnel Active', true);
    setStatus('Tunnel active');
    try {
      await writeClipboard(text);
      setStatus('Tunnel URL copied!');
    } catch {
      // the address is in the overlay
    }
  }

  async function stopTunnel() {
    try {
      await invoke('stop_tunnel');
    } catch (err) {
      setStatus(`Failed to stop tunnel: ${errorText(err)}`);
      return;
    }
    setText('tunnelUrl', 'Not running');
    setDisabled('tunnelStopBtn', true);
    setTunnelStart('Enable Internet Access', false);
    setStatus('Tunnel stopped');
  }

  async function downloadTunnelProgram() {
    const btn = getById('tunnelDownloadBtn');
    if (!btn) return;
    btn.textContent = 'Downloading...';
    btn.disabled = true;
    try {
      await invoke('download_cloudflared');
    } catch (err) {
      btn.textContent = 'Download failed - retry';
      btn.disabled = false;
      setStatus(`Download failed: ${errorText(err)}`);
      return;
    }
    btn.style.display = 'none';
    btn.textContent = 'Download cloudflared';
    btn.disabled = false;
    setTunnelStart('Enable Internet Access', false);
    setStatus('cloudflared downloaded! Click Enable Internet Access.');
  }

  function connectToRemote() {
    const answer = globalThis.prompt?.(CONNECT_PROMPT);
    if (answer === null || answer === undefined || !String(answer).trim()) return;
    const target = connectTarget(answer);
    if (!target) {
      setStatus('Failed to open remote URL');
      return;
    }
    globalThis.open?.(target, '_blank');
  }

  on('menuRemoteAccess', 'click', () => startRemoteAccess());
  on('menuRemoteStop', 'click', () => stopRemoteAccess());
  on('menuConnectRemote', 'click', () => connectToRemote());
  on('remoteClose', 'click', hideRemoteOverlay);
  on('remoteOverlay', 'click', (e) => {
    if (e.target === getById('remoteOverlay')) hideRemoteOverlay();
  });
  on('remoteOpenBtn', 'click', () => openRemoteUrl());
  on('remoteCopyBtn', 'click', () => copyRemoteUrl());
  on('remoteStopBtn', 'click', () => stopRemoteAccess());
  on('remotePasswordSet', 'click', () => setPassword());
  on('remotePasswordInput', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      setPassword();
    }
  });
  on('remotePasswordRemove', 'click', () => removePassword());
  on('remoteQrBtn', 'click', toggleQr);
  on('tunnelStartBtn', 'click', () => startTunnel());
  on('tunnelStopBtn', 'click', () => stopTunnel());
  on('tunnelDownloadBtn', 'click', () => downloadTunnelProgram());

  async function init() {
    const answer = await loadOr('Reading the remote access state', () => invoke('get_remote_host_status'), STOPPED, setStatus);
    status = statusOf(answer);
    updateRemoteMenuState(status.running);
  }

  return { init, updateRemoteMenuState, showRemoteOverlay, copyRemoteUrl, startRemoteAccess, stopRemoteAccess };
}
