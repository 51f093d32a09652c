// In the Governance view: the organisation's audit log, newest as the cloud orders it, with a
// filter by event class that re-renders the last list without asking again.
import { invoke } from '../../bridge/bridge.js';
import { $, esc } from '../../shared/state.js';
import { getAuditEvents } from '../controller.js';
import { SIGN_IN_BUTTON, bindSignInButtons, latestOnly, listWhenSignedIn, refreshTimer } from './common.js';
import {
  AUDIT_ICONS,
  GOVERNANCE_REFRESH_MS,
  auditAction,
  auditActor,
  auditClass,
  auditDetail,
  auditMatches,
  auditTime,
} from './logic.js';

let events = [];

// Class names come from this table only, never from the event.
const ENTRY_CLASSES = Object.fromEntries(Object.keys(AUDIT_ICONS).map((c) => [c, `audit-icon audit-${c}`]));

function renderAudit() {
  const log = $('auditLog');
  if (!log) return;
  const filter = $('auditFilter')?.value || 'all';
  const shown = events.filter((e) => auditMatches(e, filter));
  if (!shown.length) {
    log.innerHTML =
      '<div class="cv-empty"><div class="cv-empty-title">No audit events</div>' +
      '<div class="cv-empty-hint">Sign in as a controller or wait for security-relevant events</div>' +
      `${SIGN_IN_BUTTON}</div>`;
    bindSignInButtons(log);
    return;
  }
  log.innerHTML = shown
    .map((e) => {
      const cls = auditClass(e);
      const detail = auditDetail(e);
      const actor = auditActor(e);
      return (
        '<div class="audit-entry">' +
        `<span class="audit-time">${esc(auditTime(e))}</span>` +
        `<span class="${ENTRY_CLASSES[cls]}">${AUDIT_ICONS[cls]}</span>` +
        `<div class="audit-main"><div class="audit-action">${esc(auditAction(e))}</div>` +
        `<div class="audit-detail">${esc(detail)}</div>` +
        (actor ? `<div class="audit-actor">${esc(actor)}</div>` : '') +
        '</div></div>'
      );
    })
    .join('');
}

export const loadAudit = latestOnly(async (current) => {
  const next = await listWhenSignedIn('Loading the audit log', () => getAuditEvents({ invoke, limit: 200, eventType: null }));
  if (!current()) return;
  events = next;
  renderAudit();
});

export function initAuditView() {
  $('auditRefresh')?.addEventListener('click', () => loadAudit());
  $('auditFilter')?.addEventListener('change', renderAudit);
}

const refresh = refreshTimer(() => loadAudit(), GOVERNANCE_REFRESH_MS);
export const startAuditRefresh = refresh.start;
export const stopAuditRefresh = refresh.stop;
