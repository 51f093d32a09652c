// The workstations table without the page: order, filter, ages and the markup of rows and
// detail. Every cloud text goes through `esc`; class names come from the fixed tables.
import { esc } from '../../shared/state.js';
import { CLOUD_BASE_URL } from '../../shared/endpoints.js';
import { DEVICE_STATUS_CLASSES, deviceStatusClass, effectiveDeviceStatus } from '../devices.js';

const OS_LABELS = Object.freeze({ windows: 'Windows', macos: 'macOS', linux: 'Linux', ios: 'iOS', android: 'Android' });

// The platform column: "-" when absent, an unknown text as it is.
export function platformLabel(os) {
  if (os === undefined || os === null || os === '') return '-';
  return Object.hasOwn(OS_LABELS, os) ? OS_LABELS[os] : String(os);
}

const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;
const WEEK = 604_800_000;

const RANKS = { relay_online: 0, online: 1 };

export function statusRank(status) {
  return Object.hasOwn(RANKS, status) ? RANKS[status] : 2;
}

function seenAt(ws) {
  const t = ws?.lastSeenAt ? Date.parse(ws.lastSeenAt) : NaN;
  return Number.isFinite(t) ? t : -Infinity;
}

// Class rank first, then the most recently seen; the list's own order breaks ties.
export function sortWorkstations(list) {
  return [...list].sort((a, b) => statusRank(effectiveDeviceStatus(a)) - statusRank(effectiveDeviceStatus(b)) || seenAt(b) - seenAt(a) || 0);
}

export function workstationAge(lastSeenAt, now = Date.now()) {
  const t = lastSeenAt ? Date.parse(lastSeenAt) : NaN;
  if (!Number.isFinite(t)) return '-';
  const age = now - t;
  if (age < MINUTE) return 'Just now';
  if (age < HOUR) return `${Math.floor(age / MINUTE)}m ago`;
  if (age < DAY) return `${Math.floor(age / HOUR)}h ago`;
  if (age < WEEK) return `${Math.floor(age / DAY)}d ago`;
  return new Date(t).toLocaleDateString();
}

// The filter field's text, trimmed and in lower case, against name, os and id.
export function filterWorkstations(list, filter) {
  const q = String(filter ?? '').trim().toLowerCase();
  if (!q) return list;
  return list.filter((ws) => [ws.name, ws.os, ws.id].some((v) => typeof v === 'string' && v.toLowerCase().includes(q)));
}

export function displayName(ws, fallback = 'Unnamed') {
  return ws?.name || fallback;
}

const COLUMNS = 7;

export function messageRowHtml(text) {
  return `<tr class="ws-message-row"><td colspan="${COLUMNS}" class="ws-message">${esc(text)}</td></tr>`;
}

export function signInRowHtml() {
  return (
    `<tr class="ws-message-row"><td colspan="${COLUMNS}" class="ws-message ws-signin">` +
    `<div>Sign in as a trusted controller to see your workstations</div>` +
    `<button type="button" class="ws-btn ws-btn-primary ws-signin-btn">Sign in as controller</button></td></tr>`
  );
}

function dotHtml(ws) {
  return `<span class="ws-dot ws-dot-${deviceStatusClass(ws)}" title="${esc(effectiveDeviceStatus(ws))}"></span>`;
}

export function versionCell(ws) {
  return ws?.appVersion ? `v${ws.appVersion}` : '-';
}

// `shown`: the filtered rows in order; `index` in the data attribute leads back to them.
export function rowsHtml(shown, { loaded, selectedId, canConnect, now = Date.now() }) {
  if (!shown.length) return messageRowHtml(loaded ? 'No matching workstations' : 'No workstations linked');
  return shown
    .map((ws, index) => {
      const selected = selectedId != null && ws.id === selectedId ? ' selected' : '';
      const connect = canConnect && deviceStatusClass(ws) === 'relay' ? '<button type="button" class="ws-btn ws-btn-primary" data-action="connect">Connect</button>' : '';
      const trust = ws.activeKeyId ? '<span class="ws-trust verified">Verified</span>' : '<span class="ws-trust none">No key</span>';
      return (
        `<tr class="ws-row${selected}" data-index="${index}" data-id="${esc(ws.id)}">` +
        `<td class="ws-col-status">${dotHtml(ws)}</td>` +
        `<td class="ws-col-name"><strong>${esc(displayName(ws))}</strong></td>` +
        `<td class="ws-col-platform">${esc(platformLabel(ws.os))}</td>` +
        `<td class="ws-col-version">${esc(versionCell(ws))}</td>` +
        `<td class="ws-col-seen">${esc(workstationAge(ws.lastSeenAt, now))}</td>` +
        `<td class="ws-col-trust">${trust}</td>` +
        `<td class="ws-col-actions">${connect}<button type="button" class="ws-btn" data-action="details">Details</button></td>` +
        `</tr>`
      );
    })
    .join('');
}

function detailRow(label, valueHtml) {
  return `<div class="ws-detail-row"><span class="ws-detail-label">${esc(label)}</span><span class="ws-detail-value">${valueHtml}</span></div>`;
}

// The detail's body; the tag editor fills `.ws-detail-tags` afterwards.
export function detailHtml(ws, access, now = Date.now()) {
  const cls = deviceStatusClass(ws);
  const actions = [];
  if (access.canConnectWorkstations && cls === 'relay') {
    actions.push('<button type="button" class="ws-btn ws-btn-primary" data-action="connect">Connect</button>');
  }
  if (access.canManageWorkstations) actions.push('<button type="button" class="ws-btn" data-action="repair">Re-pair</button>');
  const hint = access.canViewApprovals
    ? 'Key rotations are reviewed from the Approvals queue.'
    : 'Key rotations are reviewed by organization admins.';
  return (
    `<div class="ws-detail-section">` +
    detailRow('Status', `<span class="ws-dot ws-dot-${cls}"></span> ${esc(DEVICE_STATUS_CLASSES[cls].detailLabel)}`) +
    detailRow('Instance ID', `<code>${esc(ws.id)}</code>`) +
    detailRow('Platform', esc(platformLabel(ws.os))) +
    detailRow('App Version', esc(versionCell(ws))) +
    detailRow('Last Heartbeat', esc(workstationAge(ws.lastSeenAt, now))) +
    `</div><div class="ws-detail-section"><div class="ws-detail-heading">Trust</div>` +
    detailRow('Active Key', ws.activeKeyId ? `<code>${esc(ws.activeKeyId)}</code>` : 'None') +
    `</div><div class="ws-detail-section ws-detail-tags"></div>` +
    (actions.length ? `<div class="ws-detail-actions">${actions.join('')}</div>` : '') +
    `<div class="ws-detail-hint">${esc(hint)}</div>`
  );
}

// The cloud's device page for re-pairing that instance; no callback is awaited.
export function rePairUrl(instanceId, os) {
  const query = new URLSearchParams([
    ['device_type', 'desktop'],
    ['os', os],
    ['instance_id', String(instanceId ?? '')],
  ]);
  return `${CLOUD_BASE_URL}/auth/device?${query}`;
}
