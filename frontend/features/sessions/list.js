// Pure rules of the session list: fingerprint, filter, age groups, meta line, range selection.

const DAY_MS = 86_400_000;

export const GROUP_ORDER = ['Pinned', 'Today', 'This week', 'Older'];

export function sessionsFingerprint(list) {
  return (list || []).map((s) => `${s.id}${s.ts}`).join('|');
}

// `query` is already trimmed and lower-cased.
export function filterSessions(list, query) {
  if (!query) return list.slice();
  const has = (v) => String(v ?? '').toLowerCase().includes(query);
  return list.filter((s) => has(s.name) || has(s.branch) || has(s.project));
}

export function ageGroup(ts, now) {
  const age = now - Date.parse(ts);
  if (age < DAY_MS) return 'Today';
  if (age < 7 * DAY_MS) return 'This week';
  return 'Older';
}

// [{ title, sessions }] in GROUP_ORDER, empty groups left out, scan order kept inside.
export function groupSessions(list, pinnedIds, now = Date.now()) {
  const groups = new Map(GROUP_ORDER.map((g) => [g, []]));
  for (const s of list) {
    const title = pinnedIds.has(s.id) ? 'Pinned' : ageGroup(s.ts, now);
    groups.get(title).push(s);
  }
  return GROUP_ORDER.filter((g) => groups.get(g).length).map((title) => ({
    title,
    sessions: groups.get(title),
  }));
}

export function sessionMeta(session) {
  const branch = session.branch || '';
  const shown = branch !== '' && branch !== '-' && branch !== 'HEAD';
  return shown ? `${session.project ?? ''} · ${branch}` : String(session.project ?? '');
}

// Ids from `fromId` to `toId` inclusive, in display order; just `toId` when the anchor is not shown.
export function idsBetween(displayIds, fromId, toId) {
  const a = displayIds.indexOf(fromId);
  const b = displayIds.indexOf(toId);
  if (a < 0 || b < 0) return b < 0 ? [] : [toId];
  return displayIds.slice(Math.min(a, b), Math.max(a, b) + 1);
}

export function exportFileName(name, sessionId) {
  return `${name || sessionId}.md`;
}
