// An in-page stand-in for the cloud and relay commands, for front-end tests that need no cloud:
// the page's bridge object is wrapped before the page sees it. "Remote" terminals are terminals
// of the test host under ids of their own ("term-1", "term-2", ... counted apart), so a remote
// and a local "term-1" can coexist. Every fake command is recorded in window.__fakeRelay.calls.
//
// Pass `fakeRelay` to page.addInitScript with { devices, cloudLinked, refuse }: the device list,
// whether get_cloud_status reports a linked machine, and instance ids whose connect is refused.
export function fakeRelay({ devices = [], cloudLinked = true, refuse = {} }) {
  const define = Object.defineProperty;
  const state = {
    calls: [],
    devices,
    sessions: new Map(), // session id -> { open }
    remote: new Map(), // remote id -> local id
    local: new Set(), // local ids made for remote terminals
    handlers: new Map(), // window event -> Set of handlers
    nextSession: 1,
    nextRemote: 1,
    spawning: 0,
  };
  window.__fakeRelay = state;

  function wrap(shell) {
    const invoke = shell.core.invoke;
    const listen = shell.event.listen;
    const emit = (event, payload) => {
      for (const h of [...(state.handlers.get(event) || [])]) h({ event, payload });
    };
    const session = (id) => {
      const s = state.sessions.get(id);
      if (!s) throw 'Relay client session not found';
      return s;
    };
    const localId = (remoteId) => state.remote.get(remoteId) ?? `missing-${remoteId}`;

    async function remoteInvoke(cmd, args) {
      if (cmd === 'list_running_terminals') {
        const all = await invoke('list_running_terminals');
        return [...state.remote].filter(([, l]) => all.some((t) => t.id === l)).map(([id]) => ({ id }));
      }
      if (cmd === 'pty_spawn') {
        state.spawning += 1;
        let l;
        try {
          l = await invoke('pty_spawn', args);
        } finally {
          state.spawning -= 1;
        }
        const id = `term-${state.nextRemote++}`;
        state.remote.set(id, l);
        state.local.add(l);
        return id;
      }
      if (args && typeof args.termId === 'string') return invoke(cmd, { ...args, termId: localId(args.termId) });
      return invoke(cmd, args);
    }

    const fake = {
      get_cloud_status: () => (cloudLinked ? { enabled: true, hasToken: true, email: 'me@example.test' } : { enabled: false, hasToken: false }),
      get_cloud_devices: () => state.devices,
      get_cloud_devices_ticket: () => ({ ticket: 't' }),
      relay_client_connect: ({ instanceId }) => {
        if (Object.hasOwn(refuse, instanceId)) throw refuse[instanceId];
        const id = `fake-session-${state.nextSession++}`;
        state.sessions.set(id, { open: true });
        return { sessionId: id };
      },
      relay_client_invoke: ({ sessionId, cmd, args }) => {
        session(sessionId);
        return remoteInvoke(cmd, args);
      },
      relay_client_listen: async ({ sessionId, event }) => {
        session(sessionId);
        const m = /^(pty-data|pty-exit)-(.*)$/.exec(event);
        if (m) {
          const l = localId(m[2]);
          if (m[1] === 'pty-data') {
            const buffer = await invoke('get_pty_output_buffer', { termId: l });
            if (buffer) emit(`relay-client-${sessionId}-${event}`, buffer);
          }
          await listen(`${m[1]}-${l}`, (ev) => {
            if (state.sessions.get(sessionId)?.open) emit(`relay-client-${sessionId}-${event}`, ev.payload);
          });
        }
        return null;
      },
      relay_client_disconnect: ({ sessionId }) => {
        const s = session(sessionId);
        s.open = false;
        state.sessions.delete(sessionId);
        return null;
      },
    };

    const core = Object.freeze({
      invoke: async (cmd, args) => {
        if (!Object.hasOwn(fake, cmd)) return invoke(cmd, args);
        state.calls.push({ cmd, args });
        return fake[cmd](args ?? {});
      },
    });
    const event = Object.freeze({
      listen: (name, handler) => {
        if (name.startsWith('relay-client-')) {
          if (!state.handlers.has(name)) state.handlers.set(name, new Set());
          state.handlers.get(name).add(handler);
          return Promise.resolve(() => state.handlers.get(name).delete(handler));
        }
        // Terminals made for the fake remote side are not this window's to show.
        if (name === 'pty-created') {
          return listen(name, (ev) => (state.spawning > 0 || state.local.has(ev?.payload?.id) ? undefined : handler(ev)));
        }
        return listen(name, handler);
      },
    });
    return Object.freeze({ ...shell, core, event });
  }

  Object.defineProperty = function (target, name, descriptor) {
    if (target === window && name === '__MIREVOLT__') {
      Object.defineProperty = define;
      return define.call(Object, target, name, { ...descriptor, value: wrap(descriptor.value) });
    }
    return define.call(Object, target, name, descriptor);
  };
}
