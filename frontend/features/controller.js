// The front end's one gateway to the controller side: the controller sign-in and step-up flows,
// and one thin wrapper per controller, fleet and dispatch command. Views call these instead of
// invoking the commands themselves.
import { CLOUD_BASE_URL } from '../shared/endpoints.js';

export const CONTROLLER_EVENTS = Object.freeze({
  complete: 'controller-auth-complete',
  error: 'controller-auth-error',
  timeout: 'controller-auth-timeout',
  keyring: 'controller-keyring-wait',
});

export const CONTROLLER_STEP_UP_EVENTS = Object.freeze({
  complete: 'controller-step-up-complete',
  error: 'controller-step-up-error',
  timeout: 'controller-step-up-timeout',
  keyring: 'controller-step-up-keyring-wait',
});

// The keyring may show its own unlock dialog; the flow waits for it, within a time limit.
export const CONTROLLER_KEYRING_WAIT_STATUS =
  'Storing the controller key in the keyring: unlock it if it asks...';
export const STEP_UP_KEYRING_WAIT_STATUS =
  'Reading the controller key from the keyring: unlock it if it asks...';

// A cached step-up token counts only while it expires more than this after now.
export const STEP_UP_MARGIN_MS = 10_000;

// The arguments as sent: undefined values are left out, null is sent as null.
export function commandArgs(values) {
  const args = {};
  for (const [key, value] of Object.entries(values)) {
    if (value !== undefined) args[key] = value;
  }
  return args;
}

function listOr(value) {
  return Array.isArray(value) ? value : [];
}

function memberList(answer, key) {
  return answer && typeof answer === 'object' ? listOr(answer[key]) : [];
}

export function getControllerStatus({ invoke }) {
  return invoke('get_controller_status');
}

export function controllerSignOut({ invoke }) {
  return invoke('controller_sign_out');
}

export async function listRemoteWorkstations({ invoke }) {
  return listOr(await invoke('get_cloud_devices'));
}

export function requestRelayTicket({ invoke, instanceId }) {
  return invoke('get_cloud_devices_ticket', commandArgs({ instanceId }));
}

export async function getPendingRotations({ invoke }) {
  return memberList(await invoke('get_pending_rotations'), 'pendingRotations');
}

export function approvePendingRotation({ invoke, instanceId, keyId }) {
  return invoke('approve_pending_rotation', commandArgs({ instanceId, keyId }));
}

export function rejectPendingRotation({ invoke, instanceId, keyId }) {
  return invoke('reject_pending_rotation', commandArgs({ instanceId, keyId }));
}

export async function getControllerInventory({ invoke, scope = null }) {
  return memberList(await invoke('get_controller_devices', { scope }), 'controllers');
}

export function revokeControllerDevice({ invoke, controllerDeviceId }) {
  return invoke('revoke_controller_device', commandArgs({ controllerDeviceId }));
}

export function getOrganizationContext({ invoke }) {
  return invoke('get_org_context');
}

export async function getOrganizationMembers({ invoke }) {
  return memberList(await invoke('get_org_members'), 'members');
}

export function getOrganizationSecurityPolicy({ invoke }) {
  return invoke('get_org_security_policy');
}

export function updateSecurityPolicy({ invoke, policy }) {
  return invoke('update_org_security_policy', commandArgs({ policy }));
}

export async function getAuditEvents({ invoke, limit = 200, eventType = null }) {
  return listOr(await invoke('get_audit_events', { limit, eventType }));
}

export function listDispatchRuns({ invoke }) {
  return invoke('list_dispatch_runs');
}

export function createDispatchRun({ invoke, mode, command, promptText, targets, workingDir }) {
  return invoke('create_dispatch_run', commandArgs({ mode, command, promptText, targets, workingDir }));
}

export function getDispatchRunDetail({ invoke, runId }) {
  return invoke('get_dispatch_run', commandArgs({ runId }));
}

export function updateDispatchRunStatus({ invoke, runId, status, succeededCount, failedCount, timeoutCount }) {
  return invoke(
    'update_dispatch_run_status',
    commandArgs({ runId, status, succeededCount, failedCount, timeoutCount }),
  );
}

export function updateDispatchTargetRun({
  invoke,
  runId,
  targetId,
  status,
  exitCode,
  outputPreview,
  durationMs,
  error,
  createdSessionId,
}) {
  return invoke(
    'update_dispatch_target_run',
    commandArgs({ runId, targetId, status, exitCode, outputPreview, durationMs, error, createdSessionId }),
  );
}

export function listTargetGroups({ invoke }) {
  return invoke('list_target_groups');
}

export function createTargetGroup({ invoke, name, selector }) {
  return invoke('create_target_group', commandArgs({ name, selector }));
}

export function deleteTargetGroup({ invoke, groupId }) {
  return invoke('delete_target_group', commandArgs({ groupId }));
}

export function listSavedSnippets({ invoke }) {
  return invoke('list_saved_snippets');
}

export function createSavedSnippet({ invoke, name, command, workingDir }) {
  return invoke('create_saved_snippet', commandArgs({ name, command, workingDir }));
}

export function deleteSavedSnippet({ invoke, snippetId }) {
  return invoke('delete_saved_snippet', commandArgs({ snippetId }));
}

export function getInstanceTags({ invoke, instanceId }) {
  return invoke('get_instance_tags', commandArgs({ instanceId }));
}

export function updateInstanceTags({ invoke, instanceId, tags }) {
  return invoke('update_instance_tags', commandArgs({ instanceId, tags }));
}

// The name this desktop signs in under when the caller gives none.
export function defaultControllerDisplayName(name, platform) {
  const given = typeof name === 'string' ? name.trim() : '';
  if (given) return given;
  return `Mirevolt Desktop (${platform || 'desktop'})`;
}

// Query of the controller sign-in page, keys in this order.
export function controllerSignInQuery({ port, nonce, platform, displayName }) {
  return new URLSearchParams([
    ['callback_port', String(port)],
    ['nonce', String(nonce)],
    ['platform', String(platform)],
    ['display_name', String(displayName)],
  ]).toString();
}

// Query of the step-up page, keys in this order.
export function controllerStepUpQuery({ port, nonce, controllerDeviceId }) {
  return new URLSearchParams([
    ['callback_port', String(port)],
    ['nonce', String(nonce)],
    ['mode', 'step_up'],
    ['controller_device_id', String(controllerDeviceId)],
  ]).toString();
}

export function controllerPageUrl(query) {
  return `${CLOUD_BASE_URL}/auth/controller?${query}`;
}

export async function controllerSignIn({ invoke, openUrl, detectDesktopOs, displayName }) {
  const platform = detectDesktopOs();
  const name = defaultControllerDisplayName(displayName, platform);
  const result = await invoke('controller_sign_in', { platform, displayName: name });
  const query = controllerSignInQuery({
    port: result?.port,
    nonce: result?.nonce,
    platform: result?.platform ?? platform,
    displayName: result?.displayName ?? name,
  });
  await openUrl(controllerPageUrl(query));
  return result;
}

// Subscribes to every event of a table; answers one function that ends them all.
async function listenAll(listen, events, handlers) {
  const ends = [];
  try {
    for (const key of Object.keys(events)) {
      ends.push(await listen(events[key], (event) => handlers[key]?.(event?.payload)));
    }
  } catch (err) {
    for (const end of ends) end?.();
    throw err;
  }
  return () => {
    for (const end of ends) end?.();
  };
}

export function listenControllerAuth({ listen, onComplete, onError, onTimeout, onKeyringWait }) {
  return listenAll(listen, CONTROLLER_EVENTS, {
    complete: onComplete,
    error: onError,
    timeout: onTimeout,
    keyring: onKeyringWait && (() => onKeyringWait()),
  });
}

export function listenControllerStepUp({ listen, onComplete, onError, onTimeout, onKeyringWait }) {
  return listenAll(listen, CONTROLLER_STEP_UP_EVENTS, {
    complete: onComplete,
    error: onError,
    timeout: onTimeout && (() => onTimeout()),
    keyring: onKeyringWait && (() => onKeyringWait()),
  });
}

export async function controllerStepUp({ invoke, openUrl }) {
  const result = await invoke('controller_step_up');
  const query = controllerStepUpQuery({
    port: result?.port,
    nonce: result?.nonce,
    controllerDeviceId: result?.controllerDeviceId,
  });
  await openUrl(controllerPageUrl(query));
  return result;
}

export function stepUpUsable(status, now = Date.now()) {
  const expiresAt = status?.cachedStepUpExpiresAtMs;
  return typeof expiresAt === 'number' && expiresAt > now + STEP_UP_MARGIN_MS;
}

// Resolves true once a usable step-up token exists. The back end's flow always ends in one of
// the three events, so no time limit is set here; the first event settles, later ones are ignored.
// `onKeyringWait` hears that the flow waits for the keyring on the way.
export async function ensureControllerStepUp({ invoke, listen, openUrl, status, onKeyringWait }) {
  if (stepUpUsable(status)) return true;
  let settle;
  const outcome = new Promise((resolve, reject) => {
    settle = { resolve, reject };
  });
  let settled = false;
  let stop = null;
  const finish = (fn) => {
    if (settled) return;
    settled = true;
    stop?.();
    fn();
  };
  stop = await listenControllerStepUp({
    listen,
    onComplete: () => finish(() => settle.resolve(true)),
    onError: (payload) => finish(() => settle.reject(new Error(String(payload)))),
    onTimeout: () => finish(() => settle.reject(new Error('Controller step-up timed out'))),
    onKeyringWait: () => {
      if (!settled) onKeyringWait?.();
    },
  });
  if (settled) {
    stop();
    return outcome;
  }
  try {
    await controllerStepUp({ invoke, openUrl });
  } catch (err) {
    finish(() => settle.reject(err));
  }
  return outcome;
}
