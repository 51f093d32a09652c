// Pieces shared by the sidebar lists and sections: icons, the empty row, a list that loads.
import { invoke } from '../../bridge/bridge.js';
import { esc } from '../../shared/state.js';
import { errorText } from './bound.js';

export const ICON_FOLDER = '<span class="sb-item-icon">📁</span>';
export const ICON_PAGE = '<span class="sb-item-icon">📄</span>';
export const ICON_GIT = '<span class="sb-item-icon">⎇</span>';

export const emptyRow = (text) => `<div class="sb-empty">${esc(text)}</div>`;

// Shows the waiting text while the command runs; a failure shows "Error: " and the error and
// answers null.
export async function loadInto(list, waiting, cmd, args) {
  list.innerHTML = emptyRow(waiting);
  try {
    return (await invoke(cmd, args)) || [];
  } catch (err) {
    list.innerHTML = emptyRow(`Error: ${errorText(err)}`);
    return null;
  }
}
