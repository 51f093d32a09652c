// Loads with a fallback and configuration saves: every failure is said, never swallowed.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// The bridge reads the shell's object when it is first imported.
const answers = new Map();
const invoked = [];
globalThis.__MIREVOLT__ = {
  core: {
    invoke: async (cmd, args) => {
      invoked.push({ cmd, args });
      const answer = answers.get(cmd);
      if (answer instanceof Error) throw answer;
      return answer;
    },
  },
  event: { listen: async () => () => {} },
};
const { LOAD_FAILED, loadOr, saveConfigKeys, saveShown } = await import('../../frontend/shared/load.js');

function collector() {
  const said = [];
  return { said, say: (text) => said.push(text) };
}

test('loadOr answers the load, or the fallback with the failure said', async () => {
  const cases = [
    { load: async () => ['a'], fallback: [], value: ['a'], said: [] },
    { load: async () => null, fallback: [], value: null, said: [] },
    { load: async () => Promise.reject(new Error('disk gone')), fallback: [], value: [], said: ['Loading x failed: disk gone'] },
    { load: async () => Promise.reject('No space left on device'), fallback: null, value: null, said: ['Loading x failed: No space left on device'] },
    { load: () => { throw new TypeError('bad'); }, fallback: LOAD_FAILED, value: LOAD_FAILED, said: ['Loading x failed: bad'] },
    { load: async () => Promise.reject(undefined), fallback: '~', value: '~', said: ['Loading x failed: Unknown error'] },
    // One reason, once: an error that already says the lead is said alone.
    { load: async () => Promise.reject('Loading x failed'), fallback: [], value: [], said: ['Loading x failed'] },
    { load: async () => Promise.reject('Loading x failed: no disk'), fallback: [], value: [], said: ['Loading x failed: no disk'] },
    // Outside a remote browser a refused name is a failure like any other.
    { load: async () => Promise.reject('Unknown command: get_x'), fallback: [], value: [], said: ['Loading x failed: Unknown command: get_x'] },
  ];
  for (const c of cases) {
    const { said, say } = collector();
    assert.deepEqual(await loadOr('Loading x', c.load, c.fallback, say), c.value);
    assert.deepEqual(said, c.said);
  }
});

test('in a remote browser a name the remote door refuses is "not available here", said nowhere', async () => {
  globalThis.document = { body: { classList: { contains: (c) => c === 'remote-mode' } } };
  try {
    const { said, say } = collector();
    assert.deepEqual(await loadOr('Loading x', async () => Promise.reject(new Error('Unknown command: get_x')), [], say), []);
    assert.deepEqual(await loadOr('Loading x', async () => Promise.reject('disk gone'), null, say), null);
    assert.deepEqual(said, ['Loading x failed: disk gone']);
  } finally {
    delete globalThis.document;
  }
});

test('saveConfigKeys saves the keys given and answers false with the failure said', async () => {
  const cases = [
    { answer: null, ok: true, said: [] },
    { answer: new Error('Failed to write /c/mirevolt.json: No space left on device'), ok: false,
      said: ['Pinning failed: Failed to write /c/mirevolt.json: No space left on device'] },
  ];
  for (const c of cases) {
    answers.set('save_config_cmd', c.answer);
    invoked.length = 0;
    const { said, say } = collector();
    assert.equal(await saveConfigKeys('Pinning', { pinnedSessions: ['s1'] }, say), c.ok);
    assert.deepEqual(invoked, [{ cmd: 'save_config_cmd', args: { data: { pinnedSessions: ['s1'] } } }]);
    assert.deepEqual(said, c.said);
  }
});

test('saveShown hands a failed save the configuration as saved, and nothing when it succeeds', async () => {
  const cases = [
    { save: null, config: { skipPermissions: true }, ok: true, shown: [] },
    { save: new Error('full'), config: { skipPermissions: true }, ok: false, shown: [true] },
    { save: new Error('full'), config: new Error('unreadable'), ok: false, shown: [] },
  ];
  for (const c of cases) {
    answers.set('save_config_cmd', c.save);
    answers.set('get_config', c.config);
    const shown = [];
    const { said, say } = collector();
    const ok = await saveShown('Skip permissions', { skipPermissions: false }, (cfg) => shown.push(cfg.skipPermissions), say);
    assert.equal(ok, c.ok);
    assert.deepEqual(shown, c.shown);
    assert.deepEqual(said, c.ok ? [] : ['Skip permissions failed: full']);
  }
});
