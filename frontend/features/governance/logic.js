// The governance views' pure parts: approvals built from the cloud's rotations, the badge and
// age texts, the audit classes, filter, time and detail texts, the policy summary and the
// organisation cards. Everything here returns plain text; the views escape it.

export const APPROVALS_REFRESH_MS = 30_000;
export const GOVERNANCE_REFRESH_MS = 60_000;

// The desktop counts as signed in as a controller when both are true.
export function isControllerSignedIn(status) {
  return status?.enabled === true && status?.hasToken === true;
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// A value from the cloud as display text: strings as they are, other scalars written out.
function textOf(v) {
  if (v === null || v === undefined) return '';
  return typeof v === 'string' ? v : typeof v === 'object' ? JSON.stringify(v) : String(v);
}

export function buildApproval(rotation) {
  const r = isObject(rotation) ? rotation : {};
  return {
    id: r.keyId,
    type: 'key_rotation',
    instanceId: r.instanceId,
    instanceName: textOf(r.instanceName) || textOf(r.hostname) || 'Unknown',
    requestedAt: r.createdAt,
    requestIp: r.requestIp,
    requestOs: r.requestOs,
  };
}

export function badgeText(count) {
  return count > 9 ? '9+' : String(count);
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

function dateOf(value) {
  if (value === null || value === undefined || value === '') return null;
  if (typeof value !== 'string' && typeof value !== 'number') return null;
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

// "Just now", "5m ago", "3h ago", then the local date and HH:MM; empty when unknown.
export function approvalAge(requestedAt, { now = Date.now(), locale } = {}) {
  const d = dateOf(requestedAt);
  if (!d) return '';
  const ms = now - d.getTime();
  if (ms < 60_000) return 'Just now';
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m ago`;
  if (ms < 86_400_000) return `${Math.floor(ms / 3_600_000)}h ago`;
  return `${d.toLocaleDateString(locale)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// The line under an approval's name: OS, "from" IP and age, each when known.
export function approvalMeta(approval, options) {
  const parts = [];
  if (approval.requestOs) parts.push(textOf(approval.requestOs));
  if (approval.requestIp) parts.push(`from ${textOf(approval.requestIp)}`);
  const age = approvalAge(approval.requestedAt, options);
  if (age) parts.push(age);
  return parts.join(' · ');
}

export const AUDIT_ICONS = {
  auth: '\u26BF',
  rotation: '\u21BB',
  controller: '\u2694',
  relay: '\u2192',
  security: '\u26A0',
};

function eventTypeOf(event) {
  const t = event?.eventType ?? event?.type;
  return typeof t === 'string' ? t : undefined;
}

export function auditClass(event) {
  const t = eventTypeOf(event);
  if (t === undefined) return 'auth';
  if (t.startsWith('device.rotation')) return 'rotation';
  if (t.startsWith('controller.')) return 'controller';
  if (t.startsWith('relay.')) return 'relay';
  if (t.startsWith('org.') || t.startsWith('security.')) return 'security';
  return 'auth';
}

export function auditIcon(event) {
  return AUDIT_ICONS[auditClass(event)];
}

export const AUDIT_FILTERS = ['all', 'auth', 'rotation', 'controller', 'relay'];

export function auditMatches(event, filter) {
  if (!filter || filter === 'all') return true;
  const eventType = event?.eventType;
  return (typeof eventType === 'string' && eventType.startsWith(filter)) || event?.type === filter;
}

// Local HH:MM:SS, a blank, and the short month and day; empty when the time is unknown.
export function auditTime(event, { locale } = {}) {
  const d = dateOf(event?.createdAt ?? event?.timestamp);
  if (!d) return '';
  const day = d.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())} ${day}`;
}

export function auditAction(event) {
  return textOf(event?.eventType) || textOf(event?.action) || 'Event';
}

export const DETAIL_VALUE_LIMIT = 200;

// Nested values are written as compact JSON, cut to the limit with an ellipsis.
function detailValue(v) {
  if (typeof v === 'string') return v;
  if (v === null || typeof v !== 'object') return String(v);
  const text = JSON.stringify(v);
  return text.length > DETAIL_VALUE_LIMIT ? `${text.slice(0, DETAIL_VALUE_LIMIT - 1)}\u2026` : text;
}

export function auditDetail(event) {
  const payload = event?.payload;
  if (payload !== undefined && payload !== null) {
    if (!isObject(payload)) return '';
    return Object.entries(payload)
      .slice(0, 4)
      .map(([k, v]) => `${k}=${detailValue(v)}`)
      .join(' · ');
  }
  return textOf(event?.detail);
}

export function auditActor(event) {
  return textOf(event?.userId) || textOf(event?.actor);
}

export const POLICY_FLAGS = [
  ['requireTrustedControllerForRelay', 'Relay access'],
  ['requireTrustedControllerForDispatch', 'Dispatch'],
  ['requireTrustedControllerForRotationApproval', 'Rotation approvals'],
  ['requireTrustedControllerForControllerGovernance', 'Controller governance'],
];

export function policySummary(policy) {
  const on = POLICY_FLAGS.filter(([key]) => isObject(policy) && policy[key] === true).map(([, label]) =>
    label.toLowerCase(),
  );
  if (!on.length) return 'No trusted-controller requirements are enabled for this organization.';
  return `Trusted controllers are required for ${on.join(', ')}.`;
}

// All four keys, each true or false.
export function policyFromSwitches(isOn) {
  const policy = {};
  for (const [key] of POLICY_FLAGS) policy[key] = isOn(key) === true;
  return policy;
}

function orDash(...values) {
  for (const v of values) {
    const t = textOf(v);
    if (t) return t;
  }
  return '-';
}

function contextText(context) {
  if (!isObject(context)) return '-';
  if (context.organizationType) return textOf(context.organizationType);
  if (context.isPersonal === true) return 'personal';
  if (context.isPersonal === false) return 'shared';
  return '-';
}

// The two organisation cards as [title, [[label, value, mono?]...]].
export function organizationCards(context, members, status) {
  const c = isObject(context) ? context : {};
  return [
    [
      'Organization',
      [
        ['Name', orDash(c.organizationName)],
        ['Role', orDash(c.role)],
        ['Context', contextText(context)],
        ['Effective plan', orDash(c.effectivePlan, status?.effectivePlan)],
        ['Members', String(Array.isArray(members) ? members.length : 0)],
      ],
    ],
    [
      'Controller session',
      [
        ['Email', orDash(status?.email)],
        ['Device', orDash(status?.controllerDeviceId), true],
        ['Billing model', orDash(c.billingModel, status?.billingModel)],
        ['Ownership model', orDash(c.ownershipModel, status?.ownershipModel)],
      ],
    ],
  ];
}

// "Trusted" only when this desktop's own entry in the loaded list says so; "-" before a list.
export function thisDeviceTrust(devices, controllerDeviceId) {
  if (!Array.isArray(devices)) return '-';
  const own = devices.find((d) => isObject(d) && controllerDeviceId && d.id === controllerDeviceId);
  return own?.trustedState === 'trusted' ? 'Trusted' : 'Untrusted';
}

export function controllerMeta(device) {
  const d = isObject(device) ? device : {};
  return [
    textOf(d.platform) || textOf(d.type) || 'controller',
    textOf(d.status) || 'active',
    textOf(d.trustedState) || 'untrusted',
  ].join(' · ');
}
