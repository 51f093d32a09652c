// The Remote menu and the Remote Access overlay: the remote-access server, its password, the QR
// code for a phone, and the quick tunnel. The connected-devices list inside it is the frame's.
import { errorText } from '../shared/state.js';

const STOPPED = Object.freeze({ running: false, port: null, hostName: null, urls: [] });
const DEFAULT_PORT = '3210';
export const CONNECT_REFUSED = 'Connect to Remote opens http:// and https:// addresses only';
const CONNECT_PROMPT = 'Enter remote Mirevolt URL:\n(e.g. http://192.168.1.10:3210)';
const WEB_SCHEMES = ['http:', 'https:'];

const SCHEME_PORTS = { 'https:': '443' };

// What a phone scans: the host and port of an address (a tunnel's https address: 443).
export function qrPayload(url) {
  const parsed = new URL(url);
  const port = parsed.port || SCHEME_PORTS[parsed.protocol] || DEFAULT_PORT;
  return `mirevolt://connect?host=${encodeURIComponent(parsed.hostname)}&port=${port}`;
}

function isLoopbackHost(hostname) {
  const h = hostname.toLowerCase();
  return h === 'localhost' || h === '[::1]' || h.startsWith('127.');
}

const QR_NOTES = {
  loopbackOnly: 'Only this machine can connect: remote access listens on loopback only.',
  tunnelOnly: 'Only this machine can connect until Internet Access is enabled.',
  lan: 'No address that another device can reach.',
};

// The address a phone can open: the tunnel's while one runs, else in LAN mode the first address
// that is not this machine's loopback. Answers {url} or {note} saying why there is none.
export function reachableAddress({ urls = [], mode = 'loopbackOnly', tunnelUrl = null } = {}) {
  if (tunnelUrl) return { url: tunnelUrl };
  if (mode === 'lan') {
    const url = urls.find((u) => {
      try {
        return !isLoopbackHost(new URL(u).hostname);
      } catch {
        return false;
      }
    });
    if (url) return { url };
  }
  return { note: QR_NOTES[mode] ?? QR_NOTES.loopbackOnly };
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
  let hasPassword = false;
  let mode = 'loopbackOnly';
  let tunnelUrl = null;
  let tunnelBusy = false;
  let errorHtml = null;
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

  function setShown(id, shown) {
    const el = getById(id);
    if (el) el.style.display = shown ? '' : 'none';
  }

  function updateRemoteMenuState(running) {
    setDisabled('menuRemoteStop', running !== true);
  }

  function renderUrls() {
    const list = getById('remoteUrls');
    if (!list) return;
    if (errorHtml !== null) list.innerHTML = `<div class="remote-url remote-err">${errorHtml}</div>`;
    else if (!status.urls.length) list.innerHTML = '<div class="remote-url remote-none">No remote URL available yet.</div>';
    else list.innerHTML = status.urls.map((u) => `<div class="remote-url">${esc(u)}</div>`).join('');
  }

  function renderPassword() {
    const state = getById('remotePasswordState');
    if (state) {
      state.textContent = hasPassword ? 'Enabled' : 'Not set';
      state.classList.toggle('remote-on', hasPassword);
    }
    setShown('remotePasswordForm', !hasPassword);
    setShown('remotePasswordClearRow', hasPassword);
    const input = getById('remotePasswordInput');
    if (input) input.value = '';
  }

  // The canvas, the note and the button always tell the same thing: a code is drawn only while
  // the button reads "Hide QR Code".
  function renderQr() {
    const canvas = getById('remoteQrCanvas');
    const target = status.running ? reachableAddress({ urls: status.urls, mode, tunnelUrl }) : null;
    const note = target?.note ?? null;
    setText('remoteQrNote', note ?? '');
    setShown('remoteQrNote', note !== null);
    setDisabled('remoteQrBtn', note !== null);
    if (qrShown && target?.url) {
      try {
        drawQrCode(canvas, qrPayload(target.url));
      } catch (err) {
        qrShown = false;
        setStatus(`Failed to generate QR: ${errorText(err)}`);
      }
    } else {
      qrShown = false;
    }
    if (canvas) canvas.style.display = qrShown ? '' : 'none';
    setText('remoteQrBtn', qrShown ? 'Hide QR Code' : 'Show QR Code');
  }

  function renderTunnel() {
    if (tunnelBusy) return;
    setDisabled('tunnelStopBtn', !tunnelUrl);
    setTunnelStart(tunnelUrl ? 'Tunnel Active' : 'Enable Internet Access', !!tunnelUrl);
    if (tunnelUrl) setText('tunnelUrl', `${tunnelUrl}/`);
    else if (!getById('tunnelUrl')?.querySelector('.remote-err')) setText('tunnelUrl', 'Not running');
  }

  function render() {
    setText('remoteStatus', status.running ? 'Running' : 'Stopped');
    setText('remotePort', status.port === null ? '-' : String(status.port));
    renderUrls();
    const none = !status.urls.length;
    setDisabled('remoteOpenBtn', none);
    setDisabled('remoteCopyBtn', none);
    setDisabled('remoteStopBtn', !status.running);
    setDisabled('remoteStartBtn', status.running || !hasPassword);
    renderPassword();
    renderQr();
    renderTunnel();
  }

  // Reads what the back end holds now; a read that fails keeps what was shown last.
  async function readState() {
    const [host, auth, tunnel, config] = await Promise.allSettled([
      invoke('get_remote_host_status'),
      invoke('get_remote_auth_info'),
      invoke('get_tunnel_status'),
      invoke('get_config'),
    ]);
    if (host.status === 'fulfilled') status = statusOf(host.value);
    if (auth.status === 'fulfilled') hasPassword = auth.value?.hasPassword === true;
    if (tunnel.status === 'fulfilled') {
      const t = tunnel.value;
      tunnelUrl = t?.running === true && typeof t.url === 'string' ? t.url : null;
    }
    if (config.status === 'fulfilled' && typeof config.value?.remoteExposureMode === 'string') {
      mode = config.value.remoteExposureMode;
    }
    const failed = [host, auth, tunnel, config].find((r) => r.status === 'rejected');
    if (failed) setStatus(`Reading the remote access state failed: ${errorText(failed.reason)}`);
    updateRemoteMenuState(status.running);
  }

  // Every action ends here: the panel shows the back end's state, and a failure text only
  // until the next action.
  async function refresh(failureHtml = null) {
    await readState();
    errorHtml = failureHtml;
    render();
  }

  async function showRemoteOverlay(failureHtml = null) {
    await refresh(failureHtml);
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
      await showRemoteOverlay(escErr(err));
      setStatus('Remote access failed');
      return;
    }
    const started = statusOf(answer);
    await showRemoteOverlay();
    setStatus(`Remote access: ON (${started.port ?? '-'})`);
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
    try {
      await invoke('stop_remote_host');
    } catch {
      setStatus('Failed to stop remote access');
      return;
    }
    await showRemoteOverlay();
    setStatus('Remote access: OFF');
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
    await refresh();
    setStatus('Remote password set');
  }

  async function removePassword() {
    try {
      await invoke('clear_remote_password');
    } catch (err) {
      setStatus(`Failed to remove password: ${errorText(err)}`);
      return;
    }
    await refresh();
    setStatus('Remote password removed');
  }

  function toggleQr() {
    if (!qrShown && !firstUrl()) {
      setStatus('Start remote access first');
      return;
    }
    qrShown = !qrShown;
    renderQr();
  }

  function setTunnelStart(text, disabled) {
    const btn = getById('tunnelStartBtn');
    if (!btn) return;
    btn.textContent = text;
    btn.disabled = disabled;
  }

  async function startTunnel() {
    tunnelBusy = true;
    setTunnelStart('Starting tunnel...', true);
    const line = getById('tunnelUrl');
    let address;
    try {
      address = await invoke('start_tunnel');
    } catch (err) {
      tunnelBusy = false;
      if (line) line.innerHTML = `<span class="remote-err">${escErr(err)}</span>`;
      const download = getById('tunnelDownloadBtn');
      if (download && errorText(err).includes('not found')) download.style.display = '';
      setTunnelStart('Enable Internet Access', false);
      return;
    }
    tunnelBusy = false;
    const text = String(address ?? '');
    tunnelUrl = text || null;
    renderTunnel();
    renderQr();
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
    tunnelUrl = null;
    setText('tunnelUrl', 'Not running');
    renderTunnel();
    renderQr();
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

  // The shell opens no page windows: the address goes to the system's browser.
  async function connectToRemote() {
    const answer = globalThis.prompt?.(CONNECT_PROMPT);
    if (answer === null || answer === undefined || !String(answer).trim()) return;
    const target = connectTarget(answer);
    if (!target) {
      setStatus(CONNECT_REFUSED);
      return;
    }
    try {
      await openUrl(target);
      setStatus(`Opened ${target} in the browser`);
    } catch (err) {
      setStatus(`Failed to open remote URL: ${errorText(err)}`);
    }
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
  on('remoteStartBtn', 'click', () => startRemoteAccess());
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
    let answer = STOPPED;
    try {
      answer = await invoke('get_remote_host_status');
    } catch {
      // shown as stopped
    }
    status = statusOf(answer);
    updateRemoteMenuState(status.running);
  }

  return { init, updateRemoteMenuState, showRemoteOverlay, copyRemoteUrl, startRemoteAccess, stopRemoteAccess };
}
