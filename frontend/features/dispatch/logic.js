// The rules of a dispatch run, free of the page: command wrappers and the exit marker, the
// output kept and previewed, the run list's texts and a group's targets.

export const DISPATCH_TARGET_TIMEOUT_MS = 5 * 60 * 1000;
export const OUTPUT_PREVIEW_LIMIT = 4096;
export const OUTPUT_KEEP = 4 * OUTPUT_PREVIEW_LIMIT;
export const EXIT_SENTINEL = '__MIREVOLT_EXIT_CODE__=';

export const PROMPT_NOT_SUPPORTED = 'Prompt dispatch is not yet supported in Desktop native execution';
export const MISSING_METADATA = 'Dispatch target is missing required execution metadata';
export const RELAY_DISCONNECTED = 'Relay disconnected during dispatch execution';
export const TAG_GROUPS_REFUSED = 'Tag-based groups are not yet supported for Desktop dispatch';

const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;

// The user's command stands on lines of its own, so a trailing comment or a here-document
// cannot swallow what follows it.
export function wrapCommand(command, os) {
  const text = typeof command === 'string' ? command.trim() : '';
  if (!text) return null;
  if (os === 'windows') {
    return [
      '$__mirevoltExitCode = 0',
      'try {',
      text,
      '  if ($null -ne $LASTEXITCODE) { $__mirevoltExitCode = [int]$LASTEXITCODE }',
      '  elseif (-not $?) { $__mirevoltExitCode = 1 }',
      '} catch {',
      '  Write-Error $_',
      '  $__mirevoltExitCode = 1',
      '}',
      // The marker must start a line even when the command's output did not end one.
      "Write-Output ''",
      `Write-Output '${EXIT_SENTINEL}'$__mirevoltExitCode`,
      'exit $__mirevoltExitCode',
    ].join('\n');
  }
  return (
    `(\n${text}\n)` +
    `; __mirevolt_exit_code=$?; printf '\\n${EXIT_SENTINEL}%s\\n' "$__mirevolt_exit_code"; exit "$__mirevolt_exit_code"`
  );
}

const MARKER_LINE = new RegExp(`^${EXIT_SENTINEL}(-?[0-9]+)$`);

function markerCode(line) {
  const body = line.endsWith('\r') ? line.slice(0, -1) : line;
  const m = MARKER_LINE.exec(body);
  if (!m) return null;
  const code = Number(m[1]);
  return Number.isInteger(code) && code >= INT32_MIN && code <= INT32_MAX ? code : null;
}

// Only the last line that is exactly a marker counts: output printed before it, or a look-alike
// inside a line, cannot fake the code. The command's output is what came before that line; what
// follows it is the wrapper's shell ending (an interactive login shell says "logout"). Without a
// marker the code is 1 and the output stays. Either way the result is trimmed.
export function takeExitCode(output) {
  const text = String(output ?? '');
  const lines = text.split('\n');
  for (let i = lines.length - 1; i >= 0; i -= 1) {
    const code = markerCode(lines[i]);
    if (code === null) continue;
    return { exitCode: code, found: true, cleaned: lines.slice(0, i).join('\n').trim() };
  }
  return { exitCode: 1, found: false, cleaned: text.trim() };
}

export function keepTail(text, limit = OUTPUT_KEEP) {
  return text.length > limit ? text.slice(text.length - limit) : text;
}

// Trimmed, cut to the preview limit; absent when nothing is left.
export function previewOf(text) {
  const preview = String(text ?? '').trim().slice(0, OUTPUT_PREVIEW_LIMIT);
  return preview ? preview : undefined;
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// UTF-8 text of standard base64, invalid sequences replaced; null for text that is not base64.
export function decodeBase64Text(data) {
  if (typeof data !== 'string' || !BASE64.test(data)) return null;
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder('utf-8').decode(bytes);
}

// The output gathered from the data events, holding only its last characters.
export class CollectedOutput {
  constructor(limit = OUTPUT_KEEP) {
    this.limit = limit;
    this.text = '';
  }
  append(payload) {
    const decoded = decodeBase64Text(payload);
    if (decoded === null) return;
    this.text = keepTail(this.text + decoded, this.limit);
  }
}

export function finalRunStatus({ succeeded, failed, timedOut }) {
  if (failed === 0 && timedOut === 0) return 'completed';
  return succeeded > 0 ? 'completed' : 'failed';
}

export function summaryLine({ succeeded, failed, timedOut }, total) {
  let line = `Dispatch finished: ${succeeded}/${total} succeeded`;
  if (failed > 0) line += `, ${failed} failed`;
  if (timedOut > 0) line += `, ${timedOut} timed out`;
  return line;
}

// Run list texts.

export const RUN_STATUS_CLASSES = Object.freeze({
  queued: 'badge-grey',
  running: 'badge-blue',
  completed: 'badge-green',
  failed: 'badge-red',
  cancelled: 'badge-peach',
  success: 'badge-green',
  timeout: 'badge-peach',
});

export function statusClass(status) {
  return Object.hasOwn(RUN_STATUS_CLASSES, status) ? RUN_STATUS_CLASSES[status] : 'badge-neutral';
}

export function runIdOf(run) {
  const id = run?.id ?? run?.runId;
  return typeof id === 'string' && id ? id : typeof id === 'number' ? String(id) : null;
}

export function runAge(createdAt, now = Date.now()) {
  if (!createdAt) return '-';
  const at = new Date(createdAt).getTime();
  if (Number.isNaN(at)) return '-';
  const ms = now - at;
  if (ms < 60_000) return 'Just now';
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m ago`;
  if (ms < 86_400_000) return `${Math.floor(ms / 3_600_000)}h ago`;
  return new Date(at).toLocaleDateString();
}

export function runText(run) {
  const text = run?.command || run?.promptText || '-';
  return text.length > 80 ? `${text.slice(0, 80)}...` : text;
}

function count(value) {
  return Number.isFinite(value) ? value : 0;
}

export function runStats(run) {
  const targets = Number.isFinite(run?.targetCount)
    ? run.targetCount
    : Array.isArray(run?.targets)
      ? run.targets.length
      : 0;
  let text = `${targets} target${targets === 1 ? '' : 's'}`;
  const counters = [
    [run?.succeededCount, ' ok'],
    [run?.failedCount, ' fail'],
    [run?.timeoutCount, ' timeout'],
  ];
  for (const [value, word] of counters) if (count(value) !== 0) text += ` · ${count(value)}${word}`;
  return text;
}

export function targetName(target) {
  return target?.instanceName || target?.name || target?.instanceId || '-';
}

// Workstations.

export function effectiveStatus(ws) {
  return ws?.derivedStatus || ws?.status || 'offline';
}

export function targetReference(ws) {
  return { instanceId: ws.id, instanceName: ws.name || ws.id };
}

export function groupIdOf(group) {
  return group?.id ?? group?.groupId ?? null;
}

export function isTagGroup(group) {
  const tags = group?.selector?.tags;
  return Array.isArray(tags) && tags.length > 0;
}

// A group's targets among the loaded workstations, offline ones included unless the selector
// asks for online ones only. Throws for a tag selector: this desktop cannot resolve tags.
export function groupTargets(group, workstations) {
  if (!group) return [];
  if (isTagGroup(group)) throw new Error(TAG_GROUPS_REFUSED);
  const selector = group.selector && typeof group.selector === 'object' ? group.selector : {};
  return workstations
    .filter((ws) => !selector.os || ws.os === selector.os)
    .filter((ws) => !selector.onlineOnly || effectiveStatus(ws) !== 'offline')
    .map(targetReference);
}
