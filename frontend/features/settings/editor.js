// The file editor panel: shows one file and saves it.
import { invoke } from '../../bridge/bridge.js';
import {
  $,
  setStatus,
  detailFilePath,
  detailDirty,
  setDetailFilePath,
  setDetailDirty,
} from '../../shared/state.js';
import { errorText } from './bound.js';
import { lastPathComponent } from './logic.js';

export function openEditor(path, title, content) {
  setDetailFilePath(path);
  setDetailDirty(false);
  const titleEl = $('detailTitle');
  if (titleEl) titleEl.textContent = title;
  const text = $('detailContent');
  if (text) text.value = String(content ?? '');
  $('detailSave')?.classList.remove('dirty');
  $('detailOverlay')?.classList.add('open');
  text?.focus();
}

export async function showFileDetail(path) {
  let content;
  try {
    content = await invoke('read_file_cmd', { path });
  } catch (err) {
    setStatus(`Error reading file: ${errorText(err)}`);
    return;
  }
  openEditor(path, lastPathComponent(path), content);
}

export function isDetailOpen() {
  return !!$('detailOverlay')?.classList.contains('open');
}

export function closeDetail() {
  if (detailDirty && !window.confirm('Unsaved changes will be lost. Close anyway?')) return;
  setDetailFilePath(null);
  setDetailDirty(false);
  $('detailSave')?.classList.remove('dirty');
  $('detailOverlay')?.classList.remove('open');
}

export async function saveDetail() {
  const path = detailFilePath;
  if (!path) return;
  const content = $('detailContent')?.value ?? '';
  try {
    await invoke('save_file_cmd', { path, content });
  } catch (err) {
    setStatus(`Error saving: ${errorText(err)}`);
    return;
  }
  // Typing during the save keeps the editor dirty.
  if (detailFilePath === path && ($('detailContent')?.value ?? '') === content) {
    setDetailDirty(false);
    $('detailSave')?.classList.remove('dirty');
  }
  setStatus(`Saved: ${lastPathComponent(path)}`);
}
