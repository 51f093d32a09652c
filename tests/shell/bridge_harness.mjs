// Runs the bridge script (path in argv[2]) in a fake page whose message port records what the
// script posts, drives it as the window would, and prints one JSON line of what it saw.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(process.argv[2], 'utf8');
const tick = () => new Promise((r) => setTimeout(r, 0));

function page({ framed = false } = {}) {
  const posted = [];
  const handlers = {};
  const windowHandlers = {};
  class Element {
    constructor(attrs) { this.attrs = attrs; }
    hasAttribute(name) { return name in this.attrs; }
  }
  const window = {
    webkit: { messageHandlers: { mirevolt: { postMessage: (text) => posted.push(JSON.parse(text)) } } },
  };
  window.top = framed ? {} : window;
  window.addEventListener = (type, fn) => { windowHandlers[type] = fn; };
  const document = { addEventListener: (type, fn) => { handlers[type] = fn; } };
  const context = vm.createContext({ window, document, Element, console, setTimeout, Promise, JSON });
  const run = () => vm.runInContext(source, context);
  return { window, document, Element, posted, handlers, windowHandlers, run };
}

const seen = {};

const framed = page({ framed: true });
framed.run();
seen.framedInstalls = framed.window.__MIREVOLT__ !== undefined;

const p = page();
p.run();
const api = p.window.__MIREVOLT__;
p.run(); // a second injection keeps the first object
seen.installedOnce = api !== undefined && p.window.__MIREVOLT__ === api;

const call = api.core.invoke('get_config');
seen.invokePosted = p.posted[0];
p.window.__MIREVOLT_IPC__.deliver(JSON.stringify([{ type: 'answer', id: p.posted[0].id, ok: true, value: 7 }]));
seen.invokeValue = await call;

const failing = api.core.invoke('nope', { a: 1 });
const failId = p.posted[1].id;
p.window.__MIREVOLT_IPC__.deliver(JSON.stringify([{ type: 'answer', id: failId, ok: false, error: 'why' }]));
seen.invokeError = await failing.catch((e) => e);

const events = [];
const unlisten = await api.event.listen('pty-data-term-1', (e) => events.push(e.payload));
p.window.__MIREVOLT_IPC__.deliver(JSON.stringify([{ type: 'event', event: 'pty-data-term-1', payload: 'x' }]));
// Terminal output beside the batch, its base64 text the payload; an index with no string is
// dropped.
p.window.__MIREVOLT_IPC__.deliver(JSON.stringify([{ type: 'event', event: 'pty-data-term-1', payloadAt: 0 },
  { type: 'event', event: 'pty-data-term-1', payloadAt: 1 }]), ['w6kbWzBt']);
unlisten();
p.window.__MIREVOLT_IPC__.deliver(JSON.stringify([{ type: 'event', event: 'pty-data-term-1', payload: 'y' }]));
p.window.__MIREVOLT_IPC__.deliver('not json');
await tick();
seen.events = events;
seen.badEventName = await api.event.listen('bad name', () => {}).catch((e) => e);

const before = p.posted.length;
const press = (attrs, detail) =>
  p.handlers.mousedown({ button: 0, detail, target: new p.Element(attrs), preventDefault() {} });
press({ 'data-mirevolt-drag-region': '' }, 1);
press({ 'data-mirevolt-drag-region': '' }, 2);
press({}, 1);
seen.dragCommands = p.posted.slice(before).map((m) => `${m.kind}:${m.cmd}`);

// The shell hears of every key and press the user made, and of nothing a script made up.
const reportsFrom = p.posted.length;
for (const isTrusted of [true, false]) {
  p.windowHandlers.keydown({ isTrusted, key: 'a' });
  p.windowHandlers.mousedown({ isTrusted, button: 0, detail: 1, target: new p.Element({}) });
}
seen.inputReports = p.posted.slice(reportsFrom).map((m) => `${m.kind}:${m.cmd}`);

console.log(JSON.stringify(seen));
