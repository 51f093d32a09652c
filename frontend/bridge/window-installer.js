// Installed by the desktop shell at document start in the window's top frame: the global
// `__MIREVOLT__` that frontend/bridge/bridge.js wraps, over WebKit's script message port, and
// `__MIREVOLT_IPC__`, through which the shell delivers answers and events. A classic script.
(() => {
  'use strict';
  if (window.__MIREVOLT__ || window.top !== window) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirevolt;
  if (!port) return;
  const EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function send(kind, cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        port.postMessage(JSON.stringify({ id, kind, cmd, args: args === undefined ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message || e));
      }
    });
  }
  const shell = (cmd, args) => send('shell', cmd, args);

  // Answers settle as they arrive; events wait here in arrival order. After an answer the
  // events wait for the next task, so code continuing from the answer (a terminal's listen
  // after its spawn) runs first.
  const inbox = [];
  let pumpLater = false;
  function settle(m) {
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  }
  function pump() {
    pumpLater = false;
    while (inbox.length) {
      const { m, batch } = inbox.shift();
      const set = listeners.get(m.event);
      if (set) {
        for (const handler of Array.from(set.values())) {
          try {
            const r = handler({ event: m.event, payload: m.payload });
            if (r && typeof r.then === 'function') batch.waits.push(r.then(null, () => {}));
          } catch (e) { console.error(e); }
        }
      }
      if (--batch.left === 0) batch.finish();
    }
  }
  // Resolves once every listener of the batch's events has taken them (the promises the
  // listeners returned have settled): the shell sends more output only then.
  // A terminal's output comes beside the batch: `strings[i]`, its base64 text, is the payload
  // of an event that names its index.
  function deliver(text, strings) {
    let batch;
    try { batch = JSON.parse(text); } catch (e) { return; }
    if (!Array.isArray(batch)) return;
    let answered = false;
    const events = [];
    for (const m of batch) {
      if (!m) continue;
      if (m.type === 'answer') { settle(m); answered = true; }
      else if (m.type === 'event') {
        if (typeof m.payloadAt === 'number') {
          const s = Array.isArray(strings) ? strings[m.payloadAt] : undefined;
          if (typeof s !== 'string') continue;
          m.payload = s;
        }
        events.push(m);
      }
    }
    if (!events.length) return;
    return new Promise((resolve) => {
      const state = { left: events.length, waits: [], finish: () => {
        if (!state.waits.length) return resolve();
        Promise.all(state.waits).then(() => resolve());
      } };
      for (const m of events) inbox.push({ m, batch: state });
      if (answered && !pumpLater) { pumpLater = true; setTimeout(pump, 0); }
      else if (!pumpLater) pump();
    });
  }
  Object.defineProperty(window, '__MIREVOLT_IPC__', { value: Object.freeze({ deliver }) });

  function listen(event, handler) {
    if (typeof event !== 'string' || !EVENT_NAME.test(event))
      return Promise.reject('Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`');
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    let set = listeners.get(event);
    if (!set) { set = new Map(); listeners.set(event, set); }
    const id = nextListener++;
    set.set(id, handler);
    const unlisten = () => {
      const s = listeners.get(event);
      if (!s) return;
      s.delete(id);
      if (s.size === 0) listeners.delete(event);
    };
    return Promise.resolve(unlisten);
  }

  // An offered update; its progress events come on a channel of its own, heard only while
  // its install runs.
  async function check(options) {
    const found = await shell('updater.check', options || {});
    if (!found) return null;
    const { rid, version, currentVersion, date, body } = found;
    async function downloadAndInstall(onEvent) {
      const unlisten = await listen('updater-progress-' + rid, (e) => {
        if (typeof onEvent === 'function') onEvent(e.payload);
      });
      try {
        return await shell('updater.download_and_install', { rid });
      } finally {
        unlisten();
      }
    }
    return Object.freeze({ version, currentVersion, date, body, downloadAndInstall });
  }

  const currentWindow = Object.freeze({
    label: 'main',
    minimize: () => shell('window.minimize'),
    maximize: () => shell('window.maximize'),
    unmaximize: () => shell('window.unmaximize'),
    toggleMaximize: () => shell('window.toggle_maximize'),
    isMaximized: () => shell('window.is_maximized'),
    hide: () => shell('window.hide'),
    show: () => shell('window.show'),
    setFocus: () => shell('window.set_focus'),
    close: () => shell('window.close'),
    startDragging: () => shell('window.start_dragging'),
    drawn: () => shell('window.drawn'),
  });

  const api = Object.freeze({
    core: Object.freeze({
      invoke: (cmd, args) => typeof cmd === 'string' ? send('invoke', cmd, args)
                                                   : Promise.reject('command name must be a string'),
    }),
    event: Object.freeze({ listen }),
    window: Object.freeze({ getCurrentWindow: () => currentWindow }),
    dialog: Object.freeze({ open: (options) => shell('dialog.open', options || {}) }),
    opener: Object.freeze({ openUrl: (url) => shell('opener.open_url', { url: String(url) }) }),
    app: Object.freeze({ getVersion: () => shell('app.version') }),
    updater: Object.freeze({ check }),
    process: Object.freeze({ relaunch: () => shell('process.restart') }),
    clipboard: Object.freeze({ readText: () => shell('clipboard.read_text') }),
  });
  Object.defineProperty(window, '__MIREVOLT__', { value: api, enumerable: true });

  // The shell keeps keys and presses in the order they were made: it holds a press until the
  // page has every key typed before it, and the keys after a press until the page has the press
  // (and has moved its focus with it). So each key goes where the user clicked. On the window,
  // ahead of the page's own listeners, so that none can stop them.
  window.addEventListener('keydown', (e) => {
    if (e.isTrusted) shell('window.key_seen').catch(() => {});
  }, true);
  window.addEventListener('mousedown', (e) => {
    if (e.isTrusted) shell('window.pointer_seen').catch(() => {});
  }, true);

  // The drawn title bar: press to move the window, double click to toggle maximise.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const t = e.target;
    if (!(t instanceof Element) || !t.hasAttribute('data-mirevolt-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) shell('window.toggle_maximize').catch(() => {});
    else shell('window.start_dragging').catch(() => {});
  }, true);
})();
