// The navigation rail: the local workspace and the five control-centre sections.
import { $, activeSection, setActiveSection, setStatus } from '../shared/state.js';
import { canAccessDesktopSection, getDeniedDesktopSectionMessage } from './access.js';

export const SECTIONS = ['local', 'workstations', 'dispatch', 'approvals', 'governance', 'organization'];

const LABELS = {
  local: 'Local',
  workstations: 'Workstations',
  dispatch: 'Dispatch',
  approvals: 'Approvals',
  governance: 'Governance',
  organization: 'Organization',
};

const OLD_NAMES = { audit: 'governance', controllers: 'governance', settings: 'organization' };

let onSectionChange = null;

export function setOnSectionChange(callback) {
  onSectionChange = typeof callback === 'function' ? callback : null;
}

export function getActiveSection() {
  return activeSection;
}

export function isControlCenterSection(section) {
  return section !== 'local' && SECTIONS.includes(section);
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
  for (const s of SECTIONS) {
    if (s === 'local') continue;
    setShown($(`view-${s}`), s === section, 'flex');
  }
  const mode = $('ctxModeIndicator');
  if (mode) {
    mode.textContent = local ? 'Local' : LABELS[section];
    mode.classList.toggle('cloud', !local);
  }
}

export function switchSection(section) {
  const target = normalizeSection(section);
  if (!SECTIONS.includes(target) || target === activeSection) return;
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

export function initNavRail() {
  updateNavVisibility();
  for (const btn of railButtons()) {
    btn.addEventListener('click', () => switchSection(btn.dataset.section));
  }
  applySection(activeSection);
}
