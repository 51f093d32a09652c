// Rules of the fleet records, free of the page: a group's selector and its summary, and the tag
// lists written back whole.

export const OS_CHOICES = Object.freeze(['windows', 'macos', 'linux']);

export function selectorSummary(selector) {
  const s = selector && typeof selector === 'object' ? selector : {};
  const parts = [];
  if (Array.isArray(s.tags) && s.tags.length) parts.push(`web-only tags: ${s.tags.join(', ')}`);
  if (s.os) parts.push(`os: ${s.os}`);
  if (s.onlineOnly) parts.push('online only');
  return parts.length ? parts.join(' · ') : 'all';
}

// What this desktop creates: `os` when one is chosen, `onlineOnly` when asked, nothing else.
export function groupSelector(os, onlineOnly) {
  const selector = {};
  if (OS_CHOICES.includes(os)) selector.os = os;
  if (onlineOnly) selector.onlineOnly = true;
  return selector;
}

export function groupIdOf(group) {
  return group?.id ?? group?.groupId;
}

export function snippetIdOf(snippet) {
  return snippet?.id ?? snippet?.snippetId;
}

export function listOrEmpty(value) {
  return Array.isArray(value) ? value : [];
}

// The new list after adding `text`; null when there is nothing to add. A tag already present is
// added again: the list is the user's, not a set.
export function tagsWithAdded(tags, text) {
  const tag = typeof text === 'string' ? text.trim() : '';
  return tag ? [...tags, tag] : null;
}

export function tagsWithout(tags, tag) {
  return tags.filter((t) => t !== tag);
}
