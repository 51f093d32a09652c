import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  sessionsFingerprint,
  filterSessions,
  groupSessions,
  ageGroup,
  sessionMeta,
  idsBetween,
  exportFileName,
} from '../../frontend/features/sessions/list.js';

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const NOW = Date.parse('2026-03-10T12:00:00+00:00');
const at = (msAgo) => new Date(NOW - msAgo).toISOString();

const session = (id, extra = {}) => ({
  id,
  name: `name ${id}`,
  branch: '-',
  project: '(root)',
  cwd: '/ws',
  age: '1h ago',
  sizeKb: 3,
  ts: at(HOUR),
  preview: '',
  agent: 'claude',
  ...extra,
});

test('the fingerprint joins id and ts of every session', () => {
  const a = [session('a', { ts: 't1' }), session('b', { ts: 't2' })];
  assert.equal(sessionsFingerprint(a), 'at1|bt2');
  assert.equal(sessionsFingerprint([]), '');
  assert.equal(sessionsFingerprint([session('a', { ts: 't1', name: 'other' }), session('b', { ts: 't2' })]), 'at1|bt2');
  assert.notEqual(sessionsFingerprint([session('a', { ts: 't3' }), session('b', { ts: 't2' })]), 'at1|bt2');
});

test('ages are grouped as Today, This week and Older', () => {
  const CASES = [
    [0, 'Today'],
    [23 * HOUR, 'Today'],
    [DAY - 1, 'Today'],
    [DAY, 'This week'],
    [6 * DAY, 'This week'],
    [7 * DAY, 'Older'],
    [8 * DAY, 'Older'],
    [-HOUR, 'Today'],
  ];
  for (const [ago, group] of CASES) assert.equal(ageGroup(at(ago), NOW), group, String(ago));
  assert.equal(ageGroup('2026-03-10T13:00:00+02:00', NOW), 'Today');
});

test('pinned sessions appear only under Pinned, groups in order and scan order kept', () => {
  const list = [
    session('old', { ts: at(8 * DAY) }),
    session('t1', { ts: at(HOUR) }),
    session('w1', { ts: at(6 * DAY) }),
    session('p', { ts: at(2 * HOUR) }),
    session('t2', { ts: at(23 * HOUR) }),
  ];
  const groups = groupSessions(list, new Set(['p']), NOW);
  assert.deepEqual(
    groups.map((g) => [g.title, g.sessions.map((s) => s.id)]),
    [
      ['Pinned', ['p']],
      ['Today', ['t1', 't2']],
      ['This week', ['w1']],
      ['Older', ['old']],
    ],
  );
  const onlyOld = groupSessions([session('x', { ts: at(9 * DAY) })], new Set(), NOW);
  assert.deepEqual(onlyOld.map((g) => g.title), ['Older']);
});

test('the filter matches name, branch or project, lower-cased', () => {
  const list = [
    session('a', { branch: 'feature/x' }),
    session('b', { name: 'Fix Parser' }),
    session('c', { project: 'apps/Web' }),
    session('d', { preview: 'feature in preview only' }),
  ];
  const ids = (q) => filterSessions(list, q).map((s) => s.id);
  assert.deepEqual(ids('FEAT'.trim().toLowerCase()), ['a']);
  assert.deepEqual(ids('parser'), ['b']);
  assert.deepEqual(ids('web'), ['c']);
  assert.deepEqual(ids(''), ['a', 'b', 'c', 'd']);
  assert.deepEqual(ids('nothing'), []);
});

test('the meta line shows the branch only when it is a real one', () => {
  assert.equal(sessionMeta(session('a', { project: 'app', branch: 'main' })), 'app · main');
  for (const branch of ['', '-', 'HEAD']) {
    assert.equal(sessionMeta(session('a', { project: 'app', branch })), 'app');
  }
});

test('shift selection covers the displayed range in either direction', () => {
  const shown = ['a', 'b', 'c', 'd'];
  assert.deepEqual(idsBetween(shown, 'b', 'd'), ['b', 'c', 'd']);
  assert.deepEqual(idsBetween(shown, 'd', 'b'), ['b', 'c', 'd']);
  assert.deepEqual(idsBetween(shown, 'c', 'c'), ['c']);
  assert.deepEqual(idsBetween(shown, 'hidden', 'b'), ['b']);
});

test('exports are named after the session, or its id', () => {
  assert.equal(exportFileName('My task', 'abc'), 'My task.md');
  assert.equal(exportFileName('', 'abc'), 'abc.md');
});
