// The Remote menu and the Remote Access overlay: the remote-access server, its password, the QR
// code for a phone, and the quick tunnel. The connected-devices list inside it is the frame's.
import {
  connectToRemote,
  copyRemoteUrl,
  downloadTunnelProgram,
  openRemoteUrl,
  removePassword,
  setPassword,
  startRemoteAccess,
  startTunnel,
  stopRemoteAccess,
  stopTunnel,
  toggleQr,
} from './actions.js';
import { createPanel, hideRemoteOverlay, readServerState, showRemoteOverlay, updateRemoteMenuState } from './view.js';

function wireControls(p) {
  const on = (id, type, fn) => p.getById(id)?.addEventListener(type, fn);
  on('menuRemoteAccess', 'click', () => startRemoteAccess(p));
  on('menuRemoteStop', 'click', () => stopRemoteAccess(p));
  on('menuConnectRemote', 'click', () => connectToRemote(p));
  on('remoteClose', 'click', () => hideRemoteOverlay(p));
  on('remoteOverlay', 'click', (e) => {
    if (e.target === p.getById('remoteOverlay')) hideRemoteOverlay(p);
  });
  on('remoteOpenBtn', 'click', () => openRemoteUrl(p));
  on('remoteCopyBtn', 'click', () => copyRemoteUrl(p));
  on('remoteStartBtn', 'click', () => startRemoteAccess(p));
  on('remoteStopBtn', 'click', () => stopRemoteAccess(p));
  on('remotePasswordSet', 'click', () => setPassword(p));
  on('remotePasswordInput', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      setPassword(p);
    }
  });
  on('remotePasswordRemove', 'click', () => removePassword(p));
  on('remoteQrBtn', 'click', () => toggleQr(p));
  on('tunnelStartBtn', 'click', () => startTunnel(p));
  on('tunnelStopBtn', 'click', () => stopTunnel(p));
  on('tunnelDownloadBtn', 'click', () => downloadTunnelProgram(p));
}

// deps: { invoke, openUrl, getById, setStatus, esc, escErr, drawQrCode }.
export function initRemoteAccessFeature(deps) {
  const p = createPanel(deps);
  wireControls(p);
  return {
    init: () => readServerState(p),
    updateRemoteMenuState: (running) => updateRemoteMenuState(p, running),
    showRemoteOverlay: (failureHtml) => showRemoteOverlay(p, failureHtml),
    copyRemoteUrl: () => copyRemoteUrl(p),
    startRemoteAccess: () => startRemoteAccess(p),
    stopRemoteAccess: () => stopRemoteAccess(p),
  };
}
