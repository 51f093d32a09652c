// Browser bridge: in a remote browser, installs the shell's script object on the proxy socket so
// that the desktop front end runs unchanged. A classic script, loaded before the module script.
(function () {
  'use strict';

  // Inside the desktop window the shell has installed its own object already.
  if (typeof window.__MIREVOLT__ !== 'undefined') return;

  const TIMEOUT_MS = 30000;
  const RECONNECT_MS = 2000;
  // Frames held while disconnected, in characters; an invoke beyond it fails at once.
  const QUEUE_LIMIT = 16 * 1024 * 1024;
  // Announced on the window when a later socket opens, before the subscriptions are renewed:
  // each renewed data stream starts again with the terminal's whole buffer.
  const RECONNECTED_EVENT = 'mirevolt-proxy-reconnected';
  // An endpoint that needs the session: 401 means the server has ended it.
  const SESSION_PROBE = '/api/terminals';
  const OPENABLE = ['http:', 'https:', 'mailto:', 'tel:'];

  let ws = null;
  let callId = 0;
  let connected = false;
  let openedBefore = false;
  const pending = new Map(); // id -> { resolve, reject, timer }
  const listeners = new Map(); // event name -> Set of { callback }
  let sendQueue = []; // { id, text }; id 0 for listen and unlisten frames
  let queuedChars = 0;

  function socketUrl() {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    return scheme + location.host + '/ws/proxy';
  }

  // True when the frame went out or was queued.
  function send(text, id) {
    if (connected && ws && ws.readyState === WebSocket.OPEN) {
      ws.send(text);
      return true;
    }
    if (queuedChars + text.length > QUEUE_LIMIT) return false;
    sendQueue.push({ id, text });
    queuedChars += text.length;
    return true;
  }

  // A timed-out request must not run later, after a reconnection.
  function dropQueued(id) {
    const at = sendQueue.findIndex((f) => f.id === id);
    if (at < 0) return;
    queuedChars -= sendQueue[at].text.length;
    sendQueue.splice(at, 1);
  }

  function deliver(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry.callback({ payload });
      } catch (err) {
        console.error(err);
      }
    }
  }

  function onFrame(text) {
    if (typeof text !== 'string') return;
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === 'result' || msg.type === 'error') {
      const request = pending.get(msg.id);
      if (!request) return;
      clearTimeout(request.timer);
      pending.delete(msg.id);
      if (msg.type === 'result') request.resolve(msg.data);
      else request.reject(new Error(typeof msg.data === 'string' ? msg.data : JSON.stringify(msg.data)));
      return;
    }
    // Events nobody listens to (the server's "kicked" among them) find no set.
    if (msg.type === 'event' && typeof msg.event === 'string') deliver(msg.event, msg.payload);
  }

  async function sessionEnded() {
    try {
      const res = await fetch(SESSION_PROBE, { credentials: 'same-origin', cache: 'no-store' });
      return res.status === 401;
    } catch {
      return false; // the server is out of reach: keep trying
    }
  }

  function afterClose() {
    sessionEnded().then((ended) => {
      if (ended) location.assign('/login');
      else setTimeout(connect, RECONNECT_MS);
    });
  }

  function connect() {
    let socket;
    try {
      socket = new WebSocket(socketUrl());
    } catch {
      setTimeout(connect, RECONNECT_MS);
      return;
    }
    ws = socket;
    socket.onopen = () => {
      if (ws !== socket) return;
      connected = true;
      if (openedBefore) window.dispatchEvent(new Event(RECONNECTED_EVENT));
      openedBefore = true;
      const queued = sendQueue;
      sendQueue = [];
      queuedChars = 0;
      for (const frame of queued) socket.send(frame.text);
      for (const name of listeners.keys()) socket.send(JSON.stringify({ type: 'listen', event: name }));
    };
    socket.onmessage = (e) => {
      if (ws === socket) onFrame(e.data);
    };
    socket.onclose = () => {
      if (ws !== socket) return;
      ws = null;
      connected = false;
      afterClose();
    };
    // The close that follows an error reconnects.
    socket.onerror = () => {};
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = ++callId;
      const text = JSON.stringify({ id, type: 'invoke', cmd, args: args === undefined || args === null ? {} : args });
      const timer = setTimeout(() => {
        pending.delete(id);
        dropQueued(id);
        reject(new Error('Timeout: ' + cmd));
      }, TIMEOUT_MS);
      pending.set(id, { resolve, reject, timer });
      if (!send(text, id)) {
        clearTimeout(timer);
        pending.delete(id);
        reject(new Error('Not connected: ' + cmd));
      }
    });
  }

  function listen(event, callback) {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
      send(JSON.stringify({ type: 'listen', event }), 0);
    }
    // One entry per call: the same function listened twice is also ended twice.
    const entry = { callback };
    set.add(entry);
    let active = true;
    return Promise.resolve(() => {
      if (!active) return;
      active = false;
      const current = listeners.get(event);
      if (!current || !current.delete(entry) || current.size > 0) return;
      listeners.delete(event);
      send(JSON.stringify({ type: 'unlisten', event }), 0);
    });
  }

  const resolved = () => Promise.resolve();
  const currentWindow = Object.freeze({
    minimize: resolved,
    maximize: resolved,
    unmaximize: resolved,
    toggleMaximize: resolved,
    close: () => {
      window.close();
      return Promise.resolve();
    },
    hide: resolved,
    show: resolved,
    setFocus: () => {
      window.focus();
      return Promise.resolve();
    },
    isMaximized: () => Promise.resolve(false),
    setTitle: resolved,
  });

  function openUrl(url) {
    let parsed;
    try {
      parsed = new URL(String(url));
    } catch {
      return Promise.reject(new Error('Not allowed to open this URL'));
    }
    if (!OPENABLE.includes(parsed.protocol)) return Promise.reject(new Error('Not allowed to open this URL'));
    window.open(parsed.href, '_blank', 'noopener');
    return Promise.resolve();
  }

  Object.defineProperty(window, '__MIREVOLT__', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
      window: Object.freeze({ getCurrentWindow: () => currentWindow }),
      dialog: Object.freeze({ open: () => Promise.resolve(null) }),
      opener: Object.freeze({ openUrl }),
    }),
    configurable: false,
    writable: false,
  });

  connect();
  const mark = () => document.body.classList.add('remote-mode');
  if (document.body) mark();
  else document.addEventListener('DOMContentLoaded', mark, { once: true });
})();
