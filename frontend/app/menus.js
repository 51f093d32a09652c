// The title-bar menus. A click on a menu's button toggles it; any click elsewhere closes it.
// From the keyboard: F10 opens the first menu, Alt and a menu's underlined letter opens that
// one (outside the terminal views, whose programs own Alt+letter); in an open menu the arrows
// move, Enter acts and Escape closes it, giving the focus back where it was.
import { inTerminalView } from '../shared/keys.js';

let returnFocus = null;

function shown(node) {
  return node.getClientRects().length > 0;
}

function menus() {
  return [...document.querySelectorAll('.titlebar-menu')].filter(
    (m) => m.querySelector('.titlebar-menu-btn') && m.querySelector('.titlebar-dropdown') && shown(m),
  );
}

export function openMenu() {
  return document.querySelector('.titlebar-menu.open');
}

export function closeDropdowns(except = null) {
  for (const d of document.querySelectorAll('.titlebar-dropdown.open')) {
    if (d !== except) d.classList.remove('open');
  }
  for (const m of document.querySelectorAll('.titlebar-menu.open')) {
    if (!except || !m.contains(except)) m.classList.remove('open');
  }
}

// What the arrows move between: the enabled items and the font-size row's controls.
function items(menu) {
  return [...menu.querySelectorAll('.titlebar-dropdown button, .titlebar-dropdown input')].filter(
    (el) => !el.disabled && shown(el),
  );
}

function show(menu) {
  const dropdown = menu.querySelector('.titlebar-dropdown');
  closeDropdowns(dropdown);
  dropdown.classList.add('open');
  menu.classList.add('open');
}

function openFromKeyboard(menu) {
  if (!openMenu()) returnFocus = document.activeElement;
  show(menu);
  (items(menu)[0] ?? menu.querySelector('.titlebar-menu-btn')).focus();
}

function closeFromKeyboard() {
  closeDropdowns();
  const back = returnFocus;
  returnFocus = null;
  if (back?.isConnected && back !== document.body && typeof back.focus === 'function') back.focus();
  else document.activeElement?.blur?.();
}

function mnemonic(menu) {
  return menu.querySelector('.titlebar-menu-btn u')?.textContent.trim().toLowerCase() || '';
}

// Alt+letter of a menu, answered only outside the terminal views.
function menuOfKey(e) {
  if (!e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || inTerminalView(e.target)) return null;
  const m = /^Key([A-Z])$/.exec(e.code ?? '');
  if (!m) return null;
  return menus().find((menu) => mnemonic(menu) === m[1].toLowerCase()) ?? null;
}

function moveWithin(menu, step) {
  const list = items(menu);
  if (!list.length) return;
  const i = list.indexOf(document.activeElement);
  const next = i < 0 ? (step > 0 ? 0 : list.length - 1) : (i + step + list.length) % list.length;
  list[next].focus();
}

function moveAcross(menu, step) {
  const all = menus();
  const i = all.indexOf(menu);
  if (i < 0 || !all.length) return;
  openFromKeyboard(all[(i + step + all.length) % all.length]);
}

// Keys while a menu is open; true when the key was the menu's.
function keyInOpenMenu(menu, e) {
  const onRange = document.activeElement?.type === 'range';
  switch (e.key) {
    case 'Escape':
      closeFromKeyboard();
      return true;
    case 'ArrowDown':
      moveWithin(menu, 1);
      return true;
    case 'ArrowUp':
      moveWithin(menu, -1);
      return true;
    case 'ArrowRight':
    case 'ArrowLeft':
      if (onRange) return false; // the slider takes them
      moveAcross(menu, e.key === 'ArrowRight' ? 1 : -1);
      return true;
    case 'Home':
    case 'End': {
      const list = items(menu);
      list[e.key === 'Home' ? 0 : list.length - 1]?.focus();
      return true;
    }
    case 'Enter': {
      const item = document.activeElement;
      if (!menu.contains(item) || item.tagName !== 'BUTTON') return false;
      // The menu closes first, so what the item opens gets the focus that was given back.
      if (item.classList.contains('titlebar-menu-btn')) {
        moveWithin(menu, 1);
        return true;
      }
      if (item.closest('.dropdown-slider-row')) return false;
      closeFromKeyboard();
      item.click();
      return true;
    }
    case 'Tab':
      closeDropdowns();
      returnFocus = null;
      return false;
    default:
      return false;
  }
}

// The page's keydown asks here first; true when the key belonged to the menus.
export function menuKey(e, shortcut) {
  const menu = openMenu();
  if (menu && keyInOpenMenu(menu, e)) return true;
  if (shortcut === 'menu') {
    if (menu) closeFromKeyboard();
    else if (menus().length) openFromKeyboard(menus()[0]);
    return true;
  }
  const target = menuOfKey(e);
  if (!target) return false;
  openFromKeyboard(target);
  return true;
}

export function wireMenus() {
  for (const menu of document.querySelectorAll('.titlebar-menu')) {
    const btn = menu.querySelector('.titlebar-menu-btn');
    const dropdown = menu.querySelector('.titlebar-dropdown');
    if (!btn || !dropdown) continue;
    const letter = mnemonic(menu);
    if (letter) btn.setAttribute('aria-keyshortcuts', `Alt+${letter.toUpperCase()}`);
    btn.setAttribute('aria-haspopup', 'menu');
    btn.addEventListener('click', (e) => {
      e.stopPropagation();
      closeDropdowns(dropdown);
      const open = dropdown.classList.toggle('open');
      menu.classList.toggle('open', open);
      if (!open) returnFocus = null;
    });
  }
  document.addEventListener('click', () => {
    closeDropdowns();
    returnFocus = null;
  });
  document.getElementById('fontSliderRow')?.addEventListener('click', (e) => e.stopPropagation());
}
