// Controls whose feature is not built yet answer with a tooltip instead of a silent click: they
// are disabled, and the lists they would fill say so. A feature removes its entries when it lands.
import { $ } from './state.js';

export const NOT_AVAILABLE = 'Not available yet';

const CONTROLS = [];

const LISTS = [];

export function markUnavailable() {
  for (const id of CONTROLS) {
    const el = $(id);
    if (!el) continue;
    el.disabled = true;
    el.classList.add('unavailable');
    el.title = el.title ? `${NOT_AVAILABLE}: ${el.title}` : NOT_AVAILABLE;
  }
  for (const id of LISTS) {
    const list = $(id);
    if (list && !list.children.length) list.innerHTML = `<div class="sb-empty">${NOT_AVAILABLE}</div>`;
  }
}

// A control-centre view whose module is not built yet: its body says so.
export function unavailableView(section) {
  return {
    init() {
      const body = document.querySelector(`#view-${section} .cv-body`);
      if (body && !body.children.length) body.innerHTML = `<div class="cv-empty">${NOT_AVAILABLE}</div>`;
    },
  };
}
