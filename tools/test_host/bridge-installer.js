// Installed by the browser test host in the pages it serves: the global `__MIREVOLT__` of the
// desktop shell, talking to the host over one WebSocket. A classic script.
(function () {
  "use strict";
  const pending = new Map();
  const listeners = new Map();
  const outbox = [];
  let nextId = 1;
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const ws = new WebSocket(scheme + location.host + "/__host/ws");

  let closed = false;

  ws.onopen = () => {
    for (const text of outbox.splice(0)) ws.send(text);
  };
  // A closed bridge fails every call, pending or later, instead of leaving it unanswered.
  ws.onclose = () => {
    closed = true;
    outbox.length = 0;
    for (const waiter of pending.values()) waiter.reject("test host bridge closed");
    pending.clear();
  };
  ws.onmessage = (e) => {
    let msg;
    try { msg = JSON.parse(e.data); } catch { return; }
    if (msg.type === "event") {
      const set = listeners.get(msg.event);
      if (!set) return;
      for (const handler of [...set]) {
        try { handler({ event: msg.event, payload: msg.payload }); } catch (err) { console.error(err); }
      }
      return;
    }
    const waiter = pending.get(msg.id);
    if (!waiter) return;
    pending.delete(msg.id);
    if (msg.type === "result") waiter.resolve(msg.data);
    else waiter.reject(msg.data);
  };

  function send(message) {
    const text = JSON.stringify(message);
    if (ws.readyState === WebSocket.OPEN) ws.send(text);
    else outbox.push(text);
  }
  function request(type, fields) {
    return new Promise((resolve, reject) => {
      if (closed) return reject("test host bridge closed");
      const id = nextId++;
      pending.set(id, { resolve, reject });
      send(Object.assign({ type, id }, fields));
    });
  }
  const invoke = (cmd, args) => request("invoke", { cmd, args: args == null ? {} : args });
  const plugin = (name, args) => request("plugin", { name, args: args == null ? {} : args });

  function listen(event, handler) {
    if (typeof event !== "string" || !/^[A-Za-z0-9\-/:_]+$/.test(event))
      return Promise.reject("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`");
    if (typeof handler !== "function") return Promise.reject("handler must be a function");
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => { set.delete(handler); });
  }

  // An offer from the queued "updater.check" answer. Its install takes the queued
  // "updater.downloadAndInstall" answer {events, error}: the events are handed over in order,
  // then the call resolves, or rejects with the error.
  async function checkForUpdate(options) {
    const found = await plugin("updater.check", options);
    if (!found) return null;
    async function downloadAndInstall(onEvent) {
      const run = (await plugin("updater.downloadAndInstall", {})) || {};
      for (const e of run.events || []) if (typeof onEvent === "function") onEvent(e);
      if (run.error != null) throw run.error;
      return null;
    }
    return Object.freeze(Object.assign({}, found, { downloadAndInstall }));
  }

  const currentWindow = Object.freeze({
    minimize: () => plugin("window.minimize"),
    maximize: () => plugin("window.maximize"),
    unmaximize: () => plugin("window.unmaximize"),
    isMaximized: () => plugin("window.isMaximized"),
    hide: () => plugin("window.hide"),
    show: () => plugin("window.show"),
    setFocus: () => plugin("window.setFocus"),
    close: () => plugin("window.close"),
  });

  Object.defineProperty(window, "__MIREVOLT__", {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
      window: Object.freeze({ getCurrentWindow: () => currentWindow }),
      dialog: Object.freeze({ open: (options) => plugin("dialog.open", options) }),
      opener: Object.freeze({ openUrl: (url) => plugin("opener.openUrl", { url }) }),
      app: Object.freeze({ getVersion: () => plugin("app.getVersion") }),
      updater: Object.freeze({ check: checkForUpdate }),
      process: Object.freeze({ relaunch: () => plugin("process.relaunch") }),
    }),
    configurable: false,
    writable: false,
  });
})();
