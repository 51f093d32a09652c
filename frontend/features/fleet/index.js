// The fleet side column of the Dispatch view (target groups, saved snippets) and the tag editor
// of the workstation detail. Every cloud text is escaped; rights come from the access record.
import { invoke } from '../../bridge/bridge.js';
import { $, esc, errorText, setStatus } from '../../shared/state.js';
import { loadOr } from '../../shared/load.js';
import { getDesktopAccess } from '../access.js';
import { controllerSignedIn } from '../governance/common.js';
import {
  createSavedSnippet,
  createTargetGroup,
  deleteSavedSnippet,
  deleteTargetGroup,
  getInstanceTags,
  listSavedSnippets,
  listTargetGroups,
  updateInstanceTags,
} from '../controller.js';
import {
  groupIdOf,
  groupSelector,
  listOrEmpty,
  selectorSummary,
  snippetIdOf,
  tagsWithAdded,
  tagsWithout,
} from './logic.js';

const GROUPS_ADMIN = 'Admin access is required to manage target groups';
const SNIPPETS_ADMIN = 'Admin access is required to manage snippets';

let groups = [];
let snippets = [];

export function getLoadedGroups() {
  return groups;
}

function canManage() {
  return getDesktopAccess().canManageFleet;
}

function show(el, visible) {
  if (el) el.style.display = visible ? '' : 'none';
}

function toggle(el) {
  if (el) show(el, el.style.display === 'none');
}

function deleteButton(title, onClick) {
  const button = document.createElement('button');
  button.className = 'fleet-delete';
  button.title = title;
  button.textContent = '×';
  button.addEventListener('click', (ev) => {
    ev.stopPropagation();
    onClick();
  });
  return button;
}

function renderList(listEl, items, emptyText, itemHtml, onDelete, deleteTitle) {
  if (!listEl) return;
  if (!items.length) {
    listEl.innerHTML = `<div class="fleet-empty">${esc(emptyText)}</div>`;
    return;
  }
  const manage = canManage();
  listEl.replaceChildren(
    ...items.map((item) => {
      const row = document.createElement('div');
      row.className = 'fleet-item';
      row.innerHTML = `<div class="fleet-item-main">${itemHtml(item)}</div>`;
      if (manage) row.append(deleteButton(deleteTitle, () => onDelete(item)));
      return row;
    }),
  );
}

function renderGroups() {
  renderList(
    $('fleetGroupList'),
    groups,
    'No saved groups',
    (g) => `<div class="fleet-item-name">${esc(g?.name)}</div><div class="fleet-item-sub">${esc(selectorSummary(g?.selector))}</div>`,
    removeGroup,
    'Delete group',
  );
}

function renderSnippets() {
  renderList(
    $('fleetSnippetList'),
    snippets,
    'No saved snippets',
    (s) =>
      `<div class="fleet-item-name">${esc(s?.name)}</div><div class="fleet-item-sub"><code>${esc(s?.command || '-')}</code>${
        s?.workingDir ? ` · ${esc(s.workingDir)}` : ''
      }</div>`,
    removeSnippet,
    'Delete snippet',
  );
}

export async function loadGroups() {
  groups = listOrEmpty(await loadOr('Loading the target groups', () => listTargetGroups({ invoke }), []));
  renderGroups();
}

export async function loadSnippets() {
  snippets = listOrEmpty(await loadOr('Loading the saved snippets', () => listSavedSnippets({ invoke }), []));
  renderSnippets();
}

// Signed out is the normal state of most users, not a failure: the lists stay empty then.
export async function loadFleet() {
  if (!(await controllerSignedIn())) {
    groups = [];
    snippets = [];
    renderGroups();
    renderSnippets();
    return;
  }
  await Promise.all([loadGroups(), loadSnippets()]);
}

async function removeGroup(group) {
  try {
    await deleteTargetGroup({ invoke, groupId: groupIdOf(group) });
    await loadGroups();
    setStatus('Group deleted');
  } catch (err) {
    setStatus(`Delete failed: ${errorText(err)}`);
  }
}

async function removeSnippet(snippet) {
  try {
    await deleteSavedSnippet({ invoke, snippetId: snippetIdOf(snippet) });
    await loadSnippets();
    setStatus('Snippet deleted');
  } catch (err) {
    setStatus(`Delete failed: ${errorText(err)}`);
  }
}

function toggleGroupForm() {
  if (!canManage()) return setStatus(GROUPS_ADMIN);
  toggle($('fleetGroupForm'));
}

async function saveGroup() {
  if (!canManage()) return setStatus(GROUPS_ADMIN);
  const name = $('fleetGroupName').value.trim();
  if (!name) return setStatus('Enter a group name');
  const selector = groupSelector($('fleetGroupOs').value, $('fleetGroupOnline').checked);
  try {
    await createTargetGroup({ invoke, name, selector });
    show($('fleetGroupForm'), false);
    $('fleetGroupName').value = '';
    await loadGroups();
    setStatus('Group created');
  } catch (err) {
    setStatus(`Create group failed: ${errorText(err)}`);
  }
}

function toggleSnippetForm() {
  if (!canManage()) return setStatus(SNIPPETS_ADMIN);
  toggle($('fleetSnippetForm'));
}

async function saveSnippet() {
  if (!canManage()) return setStatus(SNIPPETS_ADMIN);
  const name = $('fleetSnippetName').value.trim();
  const command = $('fleetSnippetCmd').value.trim();
  if (!name || !command) return setStatus('Enter snippet name and command');
  const workingDir = $('fleetSnippetCwd').value.trim() || undefined;
  try {
    await createSavedSnippet({ invoke, name, command, workingDir });
    show($('fleetSnippetForm'), false);
    for (const id of ['fleetSnippetName', 'fleetSnippetCmd', 'fleetSnippetCwd']) $(id).value = '';
    await loadSnippets();
    setStatus('Snippet created');
  } catch (err) {
    setStatus(`Create snippet failed: ${errorText(err)}`);
  }
}

export function initFleetView() {
  $('fleetNewGroup')?.addEventListener('click', toggleGroupForm);
  $('fleetGroupFormCancel')?.addEventListener('click', () => show($('fleetGroupForm'), false));
  $('fleetGroupFormSave')?.addEventListener('click', saveGroup);
  $('fleetNewSnippet')?.addEventListener('click', toggleSnippetForm);
  $('fleetSnippetFormCancel')?.addEventListener('click', () => show($('fleetSnippetForm'), false));
  $('fleetSnippetFormSave')?.addEventListener('click', saveSnippet);
}

// The tag editor of one instance; the whole list is written back on every change.
export async function renderTagsEditor(instanceId, container, { canManage: manage = false } = {}) {
  if (!container) return;
  const tags = listOrEmpty(await loadOr('Loading the tags', () => getInstanceTags({ invoke, instanceId }), []));
  const redraw = () => renderTagsEditor(instanceId, container, { canManage: manage });
  const write = async (next, done, failed) => {
    try {
      await updateInstanceTags({ invoke, instanceId, tags: next });
      await redraw();
      setStatus(done);
    } catch (err) {
      setStatus(`${failed}${errorText(err)}`);
    }
  };

  container.innerHTML = `<div class="tags-title">Tags</div><div class="tags-chips"></div>${
    manage
      ? '<div class="tags-add"><input class="tags-input" type="text" placeholder="Add tag..." spellcheck="false"><button class="tags-add-btn">Add</button></div>'
      : '<div class="tags-note">Admin access is required to edit tags.</div>'
  }`;
  const chips = container.querySelector('.tags-chips');
  if (!tags.length) chips.innerHTML = '<span class="tags-empty">No tags</span>';
  for (const tag of tags) {
    const chip = document.createElement('span');
    chip.className = 'tag-chip';
    chip.innerHTML = `<span class="tag-text">${esc(tag)}</span>`;
    const remove = document.createElement('button');
    remove.className = 'tag-remove';
    remove.title = 'Remove tag';
    remove.textContent = '×';
    remove.disabled = !manage;
    remove.addEventListener('click', () => write(tagsWithout(tags, tag), 'Tag removed', 'Failed to remove tag: '));
    chip.append(remove);
    chips.append(chip);
  }
  if (!manage) return;
  const input = container.querySelector('.tags-input');
  const add = () => {
    const next = tagsWithAdded(tags, input.value);
    if (next) write(next, 'Tag added', 'Failed to add tag: ');
  };
  container.querySelector('.tags-add-btn').addEventListener('click', add);
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') add();
  });
}
