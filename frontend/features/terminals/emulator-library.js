// The terminal emulator library and the add-ons a panel uses: loaded with the first panel.
export { Terminal } from '../../lib/xterm.mjs';
export { FitAddon } from '../../lib/addon-fit.mjs';
export { SearchAddon } from '../../lib/addon-search.mjs';
