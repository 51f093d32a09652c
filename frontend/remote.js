// The terminal page: the host's running terminals, one shown at a time over the terminal socket.
import { Terminal } from '/assets/xterm.mjs';
import { FitAddon } from '/assets/addon-fit.mjs';
import { TERMINAL_THEME } from './ui/terminal-theme.js';

const LIST_REFRESH_MS = 5000;

const $ = (id) => document.getElementById(id);

// Sent with the requests as the page got it; the server goes by the session cookie.
const token = new URLSearchParams(location.search).get('token') ?? '';
let terminals = [];
let activeId = null;
let ws = null;

const term = new Terminal({
  fontFamily: "'Cascadia Code', 'JetBrains Mono', Consolas, monospace",
  fontSize: 13,
  cursorBlink: true,
  scrollback: 10000,
  allowProposedApi: true,
  theme: TERMINAL_THEME,
});
const fitAddon = new FitAddon();
term.loadAddon(fitAddon);

class ListError extends Error {
  constructor(status) {
    super(`Auth failed (${status})`);
    this.status = status;
  }
}

function setBadge(text, style = '') {
  const badge = $('connBadge');
  badge.textContent = text;
  badge.className = style ? `badge ${style}` : 'badge';
  $('statusDot').classList.toggle('ok', style === 'ok');
}

function encodeInput(text) {
  let binary = '';
  for (const b of new TextEncoder().encode(text)) binary += String.fromCharCode(b);
  return btoa(binary);
}

function decodeOutput(data) {
  const binary = atob(String(data ?? ''));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function listUrl() {
  return `/api/terminals?token=${encodeURIComponent(token)}`;
}

function socketUrl(id) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${location.host}/ws/terminal/${encodeURIComponent(id)}?token=${encodeURIComponent(token)}`;
}

function errorMessage(err) {
  return err instanceof Error ? err.message : String(err);
}

// A 401 means the server ended the session (stopped, password changed): log in again.
async function checkSession() {
  try {
    const res = await fetch(listUrl(), { cache: 'no-store' });
    if (res.status === 401) location.assign('/login');
  } catch {
    // out of reach: the next refresh tries again
  }
}

function closeSocket() {
  if (!ws) return;
  const old = ws;
  ws = null;
  old.onopen = old.onmessage = old.onclose = old.onerror = null;
  old.close();
}

function sendSize() {
  if (!ws || ws.readyState !== WebSocket.OPEN || !(term.rows > 0) || !(term.cols > 0)) return;
  ws.send(JSON.stringify({ type: 'resize', rows: term.rows, cols: term.cols }));
}

function clearShown() {
  closeSocket();
  activeId = null;
  term.reset();
  $('termTitle').textContent = 'No terminal selected';
  $('termSep').hidden = true;
  $('termCwd').textContent = '';
  setBadge('idle');
}

function terminalButton(t) {
  const button = document.createElement('button');
  button.className = t.id === activeId ? 'term-item active' : 'term-item';
  const name = document.createElement('span');
  name.className = 'term-name';
  name.textContent = t.name ?? '';
  const cwd = document.createElement('span');
  cwd.className = 'term-cwd';
  cwd.textContent = t.cwd ?? '';
  button.append(name, cwd);
  button.addEventListener('click', () => showTerminal(t.id));
  return button;
}

function renderList() {
  const list = $('terminalList');
  const select = $('terminalSelect');
  list.replaceChildren();
  select.replaceChildren();
  if (!terminals.length) {
    const empty = document.createElement('div');
    empty.className = 'empty';
    empty.textContent = 'No terminals running. Open one in Mirevolt first.';
    list.append(empty);
    select.append(new Option('No terminals', ''));
    return;
  }
  for (const t of terminals) {
    list.append(terminalButton(t));
    const option = new Option(t.name ?? '', t.id);
    option.selected = t.id === activeId;
    select.append(option);
  }
}

function onFrame(text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  if (msg?.type === 'snapshot' || msg?.type === 'output') term.write(decodeOutput(msg.data));
  else if (msg?.type === 'exit') setBadge('exited', 'err');
  else if (msg?.type === 'error') setBadge(msg.message || 'error', 'err');
}

function showTerminal(id) {
  closeSocket();
  activeId = id;
  renderList();
  const t = terminals.find((x) => x.id === id);
  if (!t) return;
  term.reset();
  $('termTitle').textContent = t.name ?? '';
  $('termSep').hidden = false;
  $('termCwd').textContent = t.cwd ?? '';
  const socket = new WebSocket(socketUrl(id));
  ws = socket;
  setBadge('connecting');
  socket.onopen = () => {
    setBadge('connected', 'ok');
    sendSize();
  };
  socket.onmessage = (e) => {
    if (typeof e.data === 'string') onFrame(e.data);
  };
  socket.onerror = () => setBadge('error', 'err');
  socket.onclose = () => {
    if (ws === socket) ws = null;
    if (activeId === id) setBadge('disconnected', 'err');
    checkSession();
  };
}

async function fetchList() {
  const res = await fetch(listUrl(), { cache: 'no-store' });
  if (!res.ok) throw new ListError(res.status);
  const answer = await res.json();
  $('hostLine').textContent = answer?.host || location.host;
  terminals = Array.isArray(answer?.terminals) ? answer.terminals.filter((t) => t && typeof t.id === 'string') : [];
  if (activeId !== null && !terminals.some((t) => t.id === activeId)) clearShown();
  renderList();
  if (activeId === null && terminals.length) showTerminal(terminals[0].id);
}

function showListFailure(err) {
  $('hostLine').textContent = errorMessage(err);
  setBadge('error', 'err');
}

async function start() {
  $('tokenLine').textContent = token ? `${token.slice(0, 8)}...` : 'no token';
  term.open($('terminalView'));
  fitAddon.fit();
  term.onData((data) => {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'input', data: encodeInput(data) }));
  });
  window.addEventListener('resize', () => {
    fitAddon.fit();
    sendSize();
  });
  $('refreshBtn').addEventListener('click', () => fetchList().catch(showListFailure));
  $('terminalSelect').addEventListener('change', (e) => {
    if (e.target.value) showTerminal(e.target.value);
  });
  try {
    await fetchList();
  } catch (err) {
    showListFailure(err);
    const line = document.createElement('div');
    line.className = 'empty';
    line.textContent = errorMessage(err);
    $('terminalList').replaceChildren(line);
  }
  setInterval(() => {
    fetchList().catch((err) => {
      if (err instanceof ListError && err.status === 401) location.assign('/login');
    });
  }, LIST_REFRESH_MS);
}

start();
