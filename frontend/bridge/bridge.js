// The one door to the back end: the shell's script object, read once at import. In a remote
// browser the browser bridge installs an object of the same shape before this module runs.

const shell = globalThis.__MIREVOLT__ ?? null;

function missing(name) {
  return () => Promise.reject(`${name} is not available`);
}

const coreInvoke = shell?.core?.invoke?.bind(shell.core) ?? missing('invoke');
const eventListen = shell?.event?.listen?.bind(shell.event) ?? missing('listen');
const windowFactory = shell?.window?.getCurrentWindow?.bind(shell.window) ?? null;
const dialogOpen = shell?.dialog?.open?.bind(shell.dialog) ?? missing('dialog');
const openerOpenUrl = shell?.opener?.openUrl?.bind(shell.opener) ?? missing('opener');
const clipboardReadText = shell?.clipboard?.readText?.bind(shell.clipboard) ?? null;

export function invoke(cmd, args) {
  return args === undefined ? coreInvoke(cmd) : coreInvoke(cmd, args);
}

export function listen(event, handler) {
  return eventListen(event, handler);
}

const noWindow = {
  minimize: missing('window'),
  maximize: missing('window'),
  unmaximize: missing('window'),
  isMaximized: () => Promise.resolve(false),
  hide: missing('window'),
  show: missing('window'),
  setFocus: missing('window'),
  close: missing('window'),
};

export function getCurrentWindow() {
  return windowFactory ? windowFactory() : noWindow;
}

// Tells the desktop shell the page has drawn its first screen, so it starts what waits for
// that; nothing to tell in a remote browser.
export function reportDrawn() {
  if (windowFactory) windowFactory().drawn?.().catch(() => {});
}

export function open(options) {
  return dialogOpen(options);
}

export function openUrl(url) {
  return openerOpenUrl(url);
}

// The desktop clipboard's text: the shell's read first (it takes every text form an X11 owner
// offers, where the page's read wants text/plain), then the page's; "" when neither has text.
export async function readClipboardText() {
  if (clipboardReadText) {
    try {
      const text = await clipboardReadText();
      if (typeof text === 'string' && text) return text;
    } catch (err) {
      console.error(err);
    }
  }
  try {
    return (await globalThis.navigator?.clipboard?.readText()) || '';
  } catch {
    return '';
  }
}

// In a remote browser the bridge script announces each reopened proxy socket right before it
// renews the subscriptions; every renewed terminal stream then starts with the whole buffer.
const RECONNECTED_EVENT = 'mirevolt-proxy-reconnected';

export function onReconnect(handler) {
  globalThis.addEventListener?.(RECONNECTED_EVENT, handler);
  return () => globalThis.removeEventListener?.(RECONNECTED_EVENT, handler);
}

// The optional members (absent in a remote browser): app.getVersion, updater.check, process.relaunch.
export const appApi = shell?.app ?? null;
export const updaterApi = shell?.updater ?? null;
export const processApi = shell?.process ?? null;
