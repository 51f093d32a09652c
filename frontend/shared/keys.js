// The page's keyboard shortcuts, by name. The terminal views ask the same question, so a
// shortcut typed inside a terminal reaches the page and never the shell.

// `inTerminal`: the key comes from a terminal view, which keeps Escape for its program (Esc
// interrupts an agent); `fileOpen`: a file is open in the editor panel (otherwise Ctrl+S belongs
// to the terminal).
export function pageShortcut(e, { inTerminal = false, fileOpen = true } = {}) {
  const key = e.key;
  const plain = !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey;
  if (key === 'F1') return 'cheatsheet';
  if (key === 'F5') return 'refresh';
  if (key === 'F10' && plain) return 'menu';
  if (key === 'Escape') return inTerminal ? null : 'escape';
  if (e.ctrlKey && !e.altKey && !e.metaKey) {
    if (e.shiftKey) return key === 'P' ? 'palette' : null;
    if (key === 's') return fileOpen ? 'save' : null;
    if (key === 't') return 'newSession';
    if (key === 'w') return 'closePanel';
    if (key === 'f') return 'search';
    if (/^[1-9]$/.test(key)) return `focus:${key}`;
    return null;
  }
  if (e.altKey && !e.ctrlKey && !e.metaKey && /^Digit[1-6]$/.test(e.code ?? '')) return `section:${e.code.slice(5)}`;
  return null;
}

// Whether an element lies in a terminal view (its own text area, not the panel's inputs).
export function inTerminalView(node) {
  return !!node?.closest?.('.term-body');
}
