// The terminal emulator library is the page's largest code and no part of its first screen: it
// loads when the first panel opens.
let library = null;
let loading = null;

export function loadEmulator() {
  loading ??= import('./emulator-library.js')
    .then(({ Terminal, FitAddon, SearchAddon }) => {
      library = { Terminal, FitAddon, SearchAddon };
    })
    .catch((err) => {
      loading = null; // the next panel tries again
      throw err;
    });
  return loading;
}

// The library; only once loadEmulator has resolved.
export function emulator() {
  if (!library) throw new Error('The terminal library is not loaded');
  return library;
}
