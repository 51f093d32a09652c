import { test } from 'node:test';
import assert from 'node:assert/strict';
import { OutputFeeder } from '../../frontend/features/terminals/feeder.js';

// A feeder whose tasks run when the test says, and views that record their pieces and parse
// each one when the test says.
function rig({ pieceBytes = 4, budgetBytes = 8, smallBytes = 2 } = {}) {
  const tasks = [];
  const feeder = new OutputFeeder({ pieceBytes, budgetBytes, smallBytes, schedule: (fn) => tasks.push(fn) });
  const given = []; // [name, piece] in the order handed out
  const sink = (name, urgent = () => false) => {
    const s = { name, parsed: '', open: [], urgent };
    s.write = (data, done) => {
      given.push([name, data]);
      s.open.push(() => {
        s.parsed += data;
        done();
      });
    };
    s.parse = () => s.open.shift()();
    return s;
  };
  const turn = () => {
    const run = tasks.splice(0);
    for (const fn of run) fn();
  };
  const settled = (p) => Promise.race([p.then(() => true), new Promise((r) => setImmediate(() => r(false)))]);
  return { feeder, given, sink, turn, tasks, settled };
}

test('each view gets one piece at a time, in order, refilled in a later task while others wait; its promise waits for the last piece parsed', async () => {
  const r = rig({ pieceBytes: 4, budgetBytes: 4 });
  const a = r.sink('a');
  const b = r.sink('b');
  const done = r.feeder.feed(a, ['abcdefghij', 'kl']);
  r.feeder.feed(b, ['xxxxxxxx']);
  assert.equal(r.given.length, 0, 'nothing before the feeder task');
  r.turn();
  assert.deepEqual(r.given, [['a', 'abcd']]);
  a.parse();
  assert.equal(r.given.length, 1, 'the next piece waits for a task of its own');
  for (let i = 0; i < 10 && !(await r.settled(done)); i++) {
    r.turn();
    for (const s of [a, b]) if (s.open.length) s.parse();
  }
  assert.deepEqual(
    r.given.filter(([n]) => n === 'a').map(([, p]) => p),
    ['abcd', 'efgh', 'ij', 'kl'],
  );
  assert.equal(a.parsed, 'abcdefghijkl');
  assert.equal(b.parsed, 'xxxxxxxx');
  assert.equal(await r.settled(done), true);

  const lone = r.sink('lone');
  r.feeder.feed(lone, ['abcdefgh']);
  r.turn();
  lone.parse();
  assert.deepEqual(r.given.at(-1), ['lone', 'efgh'], 'a view alone goes on in the same task');
});

test('floods share one budget in turn; the urgent view and small outputs go first, past a full budget', async () => {
  const r = rig({ pieceBytes: 4, budgetBytes: 8, smallBytes: 2 });
  const floods = ['a', 'b', 'c'].map((n) => r.sink(n));
  for (const s of floods) r.feeder.feed(s, ['x'.repeat(40)]);
  r.turn();
  assert.deepEqual(r.given.map(([n]) => n), ['a', 'b'], 'two pieces fill the budget');

  const echo = r.sink('echo');
  const echoed = r.feeder.feed(echo, ['e']);
  r.turn();
  assert.deepEqual(r.given.map(([n]) => n).slice(2), ['echo'], 'a small output passes the full budget');
  echo.parse();
  assert.equal(await r.settled(echoed), true);

  floods[0].parse();
  r.turn();
  assert.equal(r.given.at(-1)[0], 'c', 'the freed share goes to the flood that waited longest');

  let focused = false;
  const mine = r.sink('mine', () => focused);
  r.feeder.feed(mine, ['m'.repeat(40)]);
  focused = true;
  floods[1].parse();
  r.turn();
  assert.equal(r.given.at(-1)[0], 'mine', 'the focused view ahead of the floods');
  const inFlight = r.given.length;
  r.turn();
  assert.equal(r.given.length, inFlight, 'nothing more while the budget is taken');
});

test('a dropped view settles what waited for it and frees its share; its late callback changes nothing', async () => {
  const r = rig({ pieceBytes: 4, budgetBytes: 4 });
  const a = r.sink('a');
  const b = r.sink('b');
  const aDone = r.feeder.feed(a, ['a'.repeat(20)]);
  r.feeder.feed(b, ['b'.repeat(20)]);
  r.turn();
  assert.deepEqual(r.given.map(([n]) => n), ['a']);
  r.feeder.drop(a);
  assert.equal(await r.settled(aDone), true);
  r.turn();
  assert.deepEqual(r.given.map(([n]) => n), ['a', 'b']);
  a.parse();
  r.turn();
  assert.deepEqual(r.given.map(([n]) => n), ['a', 'b'], 'the budget still holds b alone');
});

test('byte arrays go in pieces that are views of the same bytes', () => {
  const r = rig({ pieceBytes: 3, budgetBytes: 3 });
  const a = r.sink('a');
  const bytes = new Uint8Array([1, 2, 3, 4, 5]);
  r.feeder.feed(a, [bytes]);
  r.turn();
  a.open.shift();
  r.given[0][1] instanceof Uint8Array || assert.fail('not bytes');
  assert.deepEqual([...r.given[0][1]], [1, 2, 3]);
  assert.equal(r.given[0][1].buffer, bytes.buffer);
});
