// A cloud device record's state as both the DEVICES list and the workstations view show it:
// its effective status, the class that status falls in, and the fixed labels of each class.

// relay: reachable through the relay now; online: any other status but "offline".
export function effectiveStatus(device) {
  return device?.derivedStatus || device?.status || 'offline';
}

export function statusClass(status) {
  if (status === 'relay_online') return 'relay';
  return status === 'offline' ? 'offline' : 'online';
}

export function deviceClass(device) {
  return statusClass(effectiveStatus(device));
}

export function isRelayReady(device) {
  return deviceClass(device) === 'relay';
}

// Labels per class: the DEVICES list and the workstation detail.
export const DEVICE_LIST_LABELS = Object.freeze({ relay: 'Connected', online: 'Online', offline: 'Offline' });
export const DETAIL_LABELS = Object.freeze({ relay: 'Relay Connected', online: 'Online', offline: 'Offline' });

const OS_LABELS = Object.freeze({ windows: 'Windows', macos: 'macOS', linux: 'Linux', ios: 'iOS', android: 'Android' });

// The workstations view's platform text: "-" when absent, an unknown text as it is.
export function osLabel(os) {
  if (os === undefined || os === null || os === '') return '-';
  return Object.hasOwn(OS_LABELS, os) ? OS_LABELS[os] : String(os);
}

// The DEVICES list's OS part: the three desktop systems named, another text raw, else nothing.
export function deviceOsLabel(os) {
  if (os === 'windows' || os === 'macos' || os === 'linux') return OS_LABELS[os];
  return typeof os === 'string' ? os : '';
}

export function versionText(device) {
  return device?.appVersion ? `v${device.appVersion}` : '';
}
