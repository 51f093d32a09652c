import { test } from 'node:test';
import assert from 'node:assert/strict';
import { InputQueue, MAX_QUEUED_INPUT } from '../../frontend/features/terminals/input-queue.js';
import { LocalTransport, RelayTransport } from '../../frontend/features/terminals/transport.js';
import { remoteTerminalId } from '../../frontend/features/terminal-logic.js';
import { MAX_WRITE_BYTES } from '../../frontend/shared/terminal-input.js';

// A write target whose answers the test releases one by one.
function gatedSend({ fail = () => false } = {}) {
  const sent = [];
  const gates = [];
  const send = (data) => {
    const bytes = Buffer.from(data, 'base64');
    sent.push(bytes);
    return new Promise((resolve, reject) => gates.push(() => (fail(sent.length) ? reject('boom') : resolve(null))));
  };
  const release = async () => {
    gates.shift()();
    await new Promise((r) => setImmediate(r));
  };
  return { sent, gates, send, release };
}

const bytesOf = (n, fill) => new Uint8Array(n).fill(fill);

test('one write in flight; what arrives meanwhile follows in order, joined into full pieces', async () => {
  const w = gatedSend();
  const q = new InputQueue(w.send);
  q.push(bytesOf(40000, 1));
  q.push(new TextEncoder().encode('abc'));
  q.push(new TextEncoder().encode('def'));
  assert.equal(w.sent.length, 1, 'only the first piece leaves before its answer');
  assert.equal(w.sent[0].length, MAX_WRITE_BYTES);
  await w.release();
  assert.equal(w.sent.length, 2);
  assert.equal(w.sent[1].length, MAX_WRITE_BYTES);
  await w.release();
  assert.equal(w.sent.length, 3);
  const last = w.sent[2];
  assert.equal(last.length, 40000 - 2 * MAX_WRITE_BYTES + 6);
  assert.equal(last.subarray(last.length - 6).toString(), 'abcdef');
  assert.ok(last.subarray(0, last.length - 6).every((b) => b === 1));
  await w.release();
  await q.idle();
  assert.equal(w.sent.length, 3);
  assert.equal(w.gates.length, 0);
});

test('keystrokes keep their order and every byte arrives once', async () => {
  const w = gatedSend();
  const q = new InputQueue(w.send);
  const typed = Array.from({ length: 3000 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
  for (const ch of typed) q.push(new TextEncoder().encode(ch));
  while (w.gates.length) await w.release();
  await q.idle();
  assert.equal(Buffer.concat(w.sent).toString(), typed);
  assert.ok(w.sent.length <= 2, `${w.sent.length} writes for 3000 keystrokes`);
});

test('a failed write is dropped and the queue goes on', async () => {
  const w = gatedSend({ fail: (n) => n === 1 });
  const q = new InputQueue(w.send);
  q.push(new TextEncoder().encode('lost'));
  q.push(new TextEncoder().encode('kept'));
  await w.release();
  assert.equal(w.sent.length, 2);
  assert.equal(w.sent[1].toString(), 'kept');
  await w.release();
  await q.idle();
});

test('the queue is bounded and a closed queue sends nothing more', async () => {
  const w = gatedSend();
  const q = new InputQueue(w.send, { cap: 100 });
  assert.equal(q.push(bytesOf(60, 2)), true, 'in flight at once');
  assert.equal(q.push(bytesOf(90, 3)), true, 'waiting');
  assert.equal(q.push(bytesOf(20, 4)), false, 'refused whole, not cut');
  assert.equal(q.push(bytesOf(10, 5)), true);
  q.close();
  assert.equal(q.push(bytesOf(1, 6)), false);
  await w.release();
  await q.idle();
  assert.equal(w.sent.length, 1);
  assert.ok(MAX_QUEUED_INPUT >= 16 * MAX_WRITE_BYTES);
});

function fakeIo() {
  const calls = [];
  const listeners = new Map();
  return {
    calls,
    listeners,
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      return Promise.resolve(null);
    },
    listen: (event, handler) => {
      listeners.set(event, handler);
      return Promise.resolve(() => listeners.delete(event));
    },
  };
}

test('the relay transport speaks through its session', async () => {
  const io = fakeIo();
  const t = new RelayTransport('s-1', 'term-1', io);
  await t.start();
  t.resize(30, 100);
  t.writeText('hé');
  await t.queue.idle();
  t.end();
  assert.deepEqual(io.calls, [
    ['relay_client_listen', { sessionId: 's-1', event: 'pty-data-term-1' }],
    ['relay_client_listen', { sessionId: 's-1', event: 'pty-exit-term-1' }],
    ['relay_client_invoke', { sessionId: 's-1', cmd: 'pty_resize', args: { termId: 'term-1', rows: 30, cols: 100 } }],
    [
      'relay_client_invoke',
      { sessionId: 's-1', cmd: 'pty_write', args: { termId: 'term-1', data: Buffer.from('hé').toString('base64') } },
    ],
    ['relay_client_disconnect', { sessionId: 's-1' }],
  ]);
  t.writeText('after close');
  await t.queue.idle();
  assert.equal(io.calls.length, 5);
});

test('relay streams are the session events of that remote terminal', async () => {
  const io = fakeIo();
  const t = new RelayTransport('s-2', 'term-1', io);
  const seen = [];
  const stop = await t.onOutput((p) => seen.push(['data', p]));
  await t.onExit(() => seen.push(['exit']));
  assert.deepEqual([...io.listeners.keys()], ['relay-client-s-2-pty-data-term-1', 'relay-client-s-2-pty-exit-term-1']);
  io.listeners.get('relay-client-s-2-pty-data-term-1')({ payload: 'aGk=' });
  io.listeners.get('relay-client-s-2-pty-exit-term-1')({ payload: null });
  assert.deepEqual(seen, [['data', 'aGk='], ['exit']]);
  stop();
  assert.equal(io.listeners.has('relay-client-s-2-pty-data-term-1'), false);
  assert.equal(await t.replay(), '');
});

test('remote terminal ids from a spawn answer or a listed entry', () => {
  const cases = [
    ['term-3', 'term-3'],
    [{ id: 'term-4' }, 'term-4'],
    [{ termId: 'term-5' }, 'term-5'],
    [{ id: '', termId: 'term-6' }, 'term-6'],
    [{ id: 7 }, null],
    [{}, null],
    ['', null],
    [null, null],
  ];
  for (const [value, id] of cases) assert.equal(remoteTerminalId(value), id, JSON.stringify(value));
});

test('the local transport keeps one write in flight; keys typed meanwhile follow in order', async () => {
  const w = gatedSend();
  const calls = [];
  const io = {
    invoke: (cmd, args) => {
      calls.push(cmd);
      return cmd === 'pty_write' ? w.send(args.data) : Promise.resolve(null);
    },
    listen: async () => () => {},
  };
  const t = new LocalTransport('term-1', io);
  for (const ch of 'echo $((40+2))\r') t.writeText(ch);
  assert.equal(w.sent.length, 1, 'the second key waits for the first write');
  while (w.gates.length) await w.release();
  assert.equal(Buffer.concat(w.sent).toString(), 'echo $((40+2))\r');
  t.end();
  assert.equal(t.writeText('x'), false, 'input after the end is refused');
  assert.deepEqual([...new Set(calls)], ['pty_write', 'pty_kill']);
});

test('a relay transport hears the end of its link', async () => {
  const heard = [];
  const io = { invoke: async () => null, listen: async (name, fn) => (heard.push(name), fn({}), () => {}) };
  const t = new RelayTransport('s9', 'term-3', io);
  let ended = 0;
  await t.onDisconnect(() => ended++);
  assert.deepEqual(heard, ['relay-client-s9-disconnected']);
  assert.equal(ended, 1);
});

test('a local terminal\'s size for its history: the service\'s answer, else the size this page set, else none', async () => {
  const kept = new Map();
  globalThis.sessionStorage = {
    getItem: (k) => (kept.has(k) ? kept.get(k) : null),
    setItem: (k, v) => kept.set(k, String(v)),
    removeItem: (k) => kept.delete(k),
  };
  try {
    const cases = [
      { name: 'answered', answer: { rows: 30, cols: 100 }, set: [12, 50], expect: { rows: 30, cols: 100 } },
      { name: 'refused, set before', answer: new Error('Unknown command: pty_get_size'), set: [12, 50], expect: { rows: 12, cols: 50 } },
      { name: 'malformed, set before', answer: { rows: 0, cols: 'x' }, set: [7, 44], expect: { rows: 7, cols: 44 } },
      { name: 'refused, never set', answer: new Error('Unknown command: pty_get_size'), set: null, expect: null },
    ];
    for (const [i, c] of cases.entries()) {
      const io = {
        invoke: async (cmd) => {
          if (cmd !== 'pty_get_size') return null;
          if (c.answer instanceof Error) throw c.answer;
          return c.answer;
        },
        listen: async () => () => {},
      };
      const termId = `term-size-${i}`;
      if (c.set) new LocalTransport(termId, io).resize(...c.set);
      // A new page: a new transport for the same terminal.
      assert.deepEqual(await new LocalTransport(termId, io).size(), c.expect, c.name);
    }
    const ended = new LocalTransport('term-size-0', { invoke: async () => null, listen: async () => () => {} });
    ended.end();
    assert.equal(kept.has('mirevolt-pty-size-term-size-0'), false, 'a closed terminal\'s size is forgotten');
  } finally {
    delete globalThis.sessionStorage;
  }
});
