// What the Remote Access overlay decides without the page: the state read from the back end,
// the address a phone can reach, and the address typed at the connect prompt.

export const STOPPED = Object.freeze({ running: false, port: null, hostName: null, urls: [] });
const DEFAULT_PORT = '3210';
export const CONNECT_REFUSED = 'Connect to Remote opens http:// and https:// addresses only';
export const CONNECT_PROMPT = 'Enter remote Mirevolt URL:\n(e.g. http://192.168.1.10:3210)';
const WEB_SCHEMES = ['http:', 'https:'];

const SCHEME_PORTS = { 'https:': '443' };

// What a phone scans: the host and port of an address (a tunnel's https address: 443).
export function qrPayload(url) {
  const parsed = new URL(url);
  const port = parsed.port || SCHEME_PORTS[parsed.protocol] || DEFAULT_PORT;
  return `mirevolt://connect?host=${encodeURIComponent(parsed.hostname)}&port=${port}`;
}

function isLoopbackHost(hostname) {
  const h = hostname.toLowerCase();
  return h === 'localhost' || h === '[::1]' || h.startsWith('127.');
}

const QR_NOTES = {
  loopbackOnly: 'Only this machine can connect: remote access listens on loopback only.',
  tunnelOnly: 'Only this machine can connect until Internet Access is enabled.',
  lan: 'No address that another device can reach.',
};

// The address a phone can open: the tunnel's while one runs, else in LAN mode the first address
// that is not this machine's loopback. Answers {url} or {note} saying why there is none.
export function reachableAddress({ urls = [], mode = 'loopbackOnly', tunnelUrl = null } = {}) {
  if (tunnelUrl) return { url: tunnelUrl };
  if (mode === 'lan') {
    const url = urls.find((u) => {
      try {
        return !isLoopbackHost(new URL(u).hostname);
      } catch {
        return false;
      }
    });
    if (url) return { url };
  }
  return { note: QR_NOTES[mode] ?? QR_NOTES.loopbackOnly };
}

// The address typed at the connect prompt, or null when it is blank or not a web address.
export function connectTarget(answer) {
  const text = String(answer ?? '').trim();
  if (!text) return null;
  try {
    const url = new URL(text);
    return WEB_SCHEMES.includes(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

export function statusOf(answer) {
  if (!answer || typeof answer !== 'object') return STOPPED;
  return {
    running: answer.running === true,
    port: answer.port ?? null,
    hostName: answer.hostName ?? null,
    urls: Array.isArray(answer.urls) ? answer.urls.filter((u) => typeof u === 'string') : [],
  };
}
