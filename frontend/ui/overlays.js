// Modal overlays (palette, cheat sheet, About, provider dashboard): one open at a time, the
// focus kept inside the open one and given back where it was when it closes.
import { $ } from '../shared/state.js';

const MODALS = ['commandPalette', 'cheatsheet', 'aboutOverlay', 'providerModal'];
const FOCUSABLE = 'input:not([disabled]), button:not([disabled]), textarea, select, a[href], [tabindex]:not([tabindex="-1"])';

let returnFocus = null;

export function openOverlayId() {
  return MODALS.find((id) => $(id)?.classList.contains('open')) ?? null;
}

function focusables(overlay) {
  return [...overlay.querySelectorAll(FOCUSABLE)].filter((el) => el.offsetParent !== null);
}

function focusInside(overlay) {
  const target = focusables(overlay)[0] ?? overlay;
  if (target === overlay && !overlay.hasAttribute('tabindex')) overlay.tabIndex = -1;
  target.focus();
}

export function openOverlay(id) {
  const overlay = $(id);
  if (!overlay) return;
  const current = openOverlayId();
  if (current && current !== id) $(current).classList.remove('open');
  else if (!current) returnFocus = document.activeElement;
  overlay.classList.add('open');
  focusInside(overlay);
}

export function closeOverlay(id) {
  const overlay = $(id);
  if (!overlay?.classList.contains('open')) return;
  overlay.classList.remove('open');
  const back = returnFocus;
  returnFocus = null;
  if (back?.isConnected && typeof back.focus === 'function') back.focus();
}

export function toggleOverlay(id) {
  if ($(id)?.classList.contains('open')) closeOverlay(id);
  else openOverlay(id);
}

// Focus that leaves the open overlay (a click behind it, a program's focus call) comes back,
// and Tab cycles inside it.
export function initOverlays() {
  document.addEventListener('focusin', (e) => {
    const id = openOverlayId();
    if (id && !$(id).contains(e.target)) focusInside($(id));
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Tab') return;
    const id = openOverlayId();
    if (!id) return;
    const items = focusables($(id));
    if (!items.length) {
      e.preventDefault();
      return;
    }
    const i = items.indexOf(document.activeElement);
    const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : i === items.length - 1 ? 0 : i + 1;
    e.preventDefault();
    items[next].focus();
  });
}
