// The navigation rail: the local workspace and the control-centre sections of sections.js.
import { $, esc, activeSection, setActiveSection, setStatus } from '../shared/state.js';
import { canAccessDesktopSection, getDeniedDesktopSectionMessage } from './access.js';
import { sectionIds, sectionRow, sections } from './sections.js';

const OLD_NAMES = { audit: 'governance', controllers: 'governance', settings: 'organization' };

let onSectionChange = null;

export function setOnSectionChange(callback) {
  onSectionChange = typeof callback === 'function' ? callback : null;
}

export function getActiveSection() {
  return activeSection;
}

export function isControlCenterSection(section) {
  return section !== 'local' && sectionRow(section) !== null;
}

export function normalizeSection(section) {
  return OLD_NAMES[section] || section;
}

function railButtons() {
  const rail = $('navRail');
  return rail ? [...rail.querySelectorAll('.nav-rail-item[data-section]')] : [];
}

function setShown(el, shown, display = '') {
  if (el) el.style.display = shown ? display : 'none';
}

function applySection(section) {
  for (const btn of railButtons()) btn.classList.toggle('active', btn.dataset.section === section);
  const local = section === 'local';
  setShown($('sidebar'), local);
  setShown($('terminalArea'), local);
  setShown($('sidebarShowTab'), local);
  for (const s of sectionIds()) {
    if (s === 'local') continue;
    setShown($(`view-${s}`), s === section, 'flex');
  }
  const mode = $('ctxModeIndicator');
  if (mode) {
    mode.textContent = sectionRow(section)?.label ?? '';
    mode.classList.toggle('cloud', !local);
  }
}

export function switchSection(section) {
  const target = normalizeSection(section);
  if (!sectionRow(target) || target === activeSection) return;
  if (!canAccessDesktopSection(target)) {
    setStatus(getDeniedDesktopSectionMessage(target));
    return;
  }
  const previous = activeSection;
  setActiveSection(target);
  applySection(target);
  if (onSectionChange) onSectionChange(target, previous);
}

export function updateNavVisibility() {
  for (const btn of railButtons()) btn.style.display = canAccessDesktopSection(btn.dataset.section) ? '' : 'none';
  if (!canAccessDesktopSection(activeSection)) {
    setStatus(getDeniedDesktopSectionMessage(activeSection));
    switchSection('workstations');
  }
}

const RAIL_ICON =
  '<svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true"><rect x="2.5" y="2.5" width="11" height="11" rx="2" fill="none" stroke="currentColor" stroke-width="1.3"/></svg>';

// A section whose rail item or view element the page lacks gets a plain one: the item before
// the rail's spacer, the view after the last view.
function ensureSectionElements() {
  const rail = $('navRail');
  if (!rail) return;
  for (const { id, label } of sections()) {
    if (!rail.querySelector(`.nav-rail-item[data-section="${id}"]`)) {
      const btn = document.createElement('button');
      btn.className = 'nav-rail-item';
      btn.dataset.section = id;
      btn.dataset.testid = `nav-${id}`;
      btn.title = label;
      btn.innerHTML = `${RAIL_ICON}<span class="nav-rail-label">${esc(label)}</span>`;
      rail.insertBefore(btn, rail.querySelector('.nav-rail-spacer'));
    }
    if (id !== 'local' && !$(`view-${id}`)) {
      const view = document.createElement('section');
      view.className = 'cloud-view';
      view.id = `view-${id}`;
      view.dataset.testid = `view-${id}`;
      view.style.display = 'none';
      view.innerHTML = `<div class="cv-header"><div class="cv-title">${esc(label)}</div><div class="cv-actions"></div></div><div class="cv-body"></div>`;
      const views = document.querySelectorAll('.cloud-view');
      const last = views[views.length - 1];
      if (last) last.after(view);
      else $('main')?.append(view);
    }
  }
}

export function initNavRail() {
  ensureSectionElements();
  updateNavVisibility();
  for (const btn of railButtons()) {
    btn.addEventListener('click', () => switchSection(btn.dataset.section));
  }
  applySection(activeSection);
}
