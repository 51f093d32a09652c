// The DEVICES section of the sidebar: the organisation's other machines with their state, and a
// jump to the cloud dashboard's page of a machine that the relay reaches now.
import { CLOUD_BASE_URL } from '../shared/endpoints.js';
import { errorText } from '../shared/state.js';
import { LOAD_FAILED, loadOr } from '../shared/load.js';
import { isLinked } from './cloud.js';

// Effective status class → dot, label here, label in the workstation detail.
export const DEVICE_STATUS_CLASSES = Object.freeze({
  relay: Object.freeze({ dot: 'green', label: 'Connected', detailLabel: 'Relay Connected' }),
  online: Object.freeze({ dot: 'peach', label: 'Online', detailLabel: 'Online' }),
  offline: Object.freeze({ dot: null, label: 'Offline', detailLabel: 'Offline' }),
});

const OS_LABELS = Object.freeze({ windows: 'Windows', macos: 'macOS', linux: 'Linux' });

const NOT_RELAY_READY = 'Device is not relay-connected. Start Mirevolt on that machine.';

function text(value) {
  return typeof value === 'string' ? value : '';
}

export function effectiveDeviceStatus(device) {
  return text(device?.derivedStatus) || text(device?.status) || 'offline';
}

export function deviceStatusClass(device) {
  const status = effectiveDeviceStatus(device);
  if (status === 'relay_online') return 'relay';
  return status === 'offline' ? 'offline' : 'online';
}

export function osLabel(os) {
  const raw = text(os);
  return Object.hasOwn(OS_LABELS, raw) ? OS_LABELS[raw] : raw;
}

export function deviceMeta(device) {
  const version = text(device?.appVersion);
  const parts = [osLabel(device?.os), version ? `v${version}` : '', DEVICE_STATUS_CLASSES[deviceStatusClass(device)].label];
  return parts.filter(Boolean).join(' · ');
}

export function deviceRowsHtml(devices, esc) {
  return devices
    .map((device, idx) => {
      const kind = deviceStatusClass(device);
      const cls = DEVICE_STATUS_CLASSES[kind];
      const relay = kind === 'relay';
      const dot = cls.dot ? `<span class="device-dot ${cls.dot}"></span>` : '<span class="device-dot"></span>';
      const badge = relay ? '<span class="device-connect">Connect</span>' : '';
      const title = relay ? 'Click to connect' : cls.label;
      return (
        `<div class="sb-item clickable device-row" data-idx="${idx}" title="${esc(title)}">${dot}` +
        `<div class="sb-item-body"><div class="sb-item-name">${esc(text(device?.name) || 'Unknown')}</div>` +
        `<div class="sb-item-meta">${esc(deviceMeta(device))}</div></div>${badge}</div>`
      );
    })
    .join('');
}

export function initDevicesFeature(deps) {
  const { invoke, listen, openUrl, getById, setStatus, esc, onRequestSignIn } = deps;
  const list = () => getById('deviceList');

  function showLine(message) {
    const el = list();
    if (el) el.innerHTML = `<div class="sb-empty">${esc(message)}</div>`;
  }

  async function connect(device) {
    if (deviceStatusClass(device) !== 'relay') {
      setStatus(NOT_RELAY_READY);
      return;
    }
    const id = text(device.id);
    try {
      setStatus('Connecting to remote device...');
      await invoke('get_cloud_devices_ticket', { instanceId: id });
      // One path segment whatever the id holds.
      await openUrl(`${CLOUD_BASE_URL}/dashboard/${encodeURIComponent(id)}`);
      setStatus('Opening remote connection...');
    } catch (err) {
      setStatus(`Connect failed: ${errorText(err)}`);
    }
  }

  function renderDevices(devices) {
    const el = list();
    if (!el) return;
    if (!devices.length) {
      showLine('No other devices linked');
      return;
    }
    el.innerHTML = deviceRowsHtml(devices, esc);
    for (const row of el.querySelectorAll('.device-row')) {
      const device = devices[Number(row.dataset.idx)];
      row.addEventListener('click', () => connect(device));
    }
  }

  async function loadDevices() {
    let answer;
    try {
      answer = await invoke('get_cloud_devices');
    } catch {
      showLine('Sign in to Cloud to see devices');
      return;
    }
    renderDevices(Array.isArray(answer) ? answer : []);
  }

  function showSignInItem() {
    const el = list();
    if (!el) return;
    el.innerHTML =
      '<div class="sb-item clickable device-signin"><div class="sb-item-body">' +
      '<div class="sb-item-name device-signin-title">Link to Mirevolt Cloud</div>' +
      '<div class="sb-item-meta">Remote access, devices, relay</div></div></div>';
    el.querySelector('.device-signin')?.addEventListener('click', () => onRequestSignIn?.());
  }

  async function updateDevicesVisibility() {
    const status = await loadOr('Reading the cloud status', () => invoke('get_cloud_status'), LOAD_FAILED, setStatus);
    if (status === LOAD_FAILED) return;
    getById('secDevices')?.classList.add('open');
    if (isLinked(status)) await loadDevices();
    else showSignInItem();
  }

  Promise.resolve(listen('cloud-auth-complete', () => updateDevicesVisibility())).catch((err) =>
    console.error('listen cloud-auth-complete', err),
  );

  return { loadDevices, updateDevicesVisibility };
}
