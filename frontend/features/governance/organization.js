// The Organization view: the active organisation, the user's role and the controller session,
// shown as data only.
import { invoke } from '../../bridge/bridge.js';
import { $, esc } from '../../shared/state.js';
import { getOrganizationContext, getOrganizationMembers } from '../controller.js';
import { SIGN_IN_BUTTON, bindSignInButtons, latestOnly, readControllerStatus } from './common.js';
import { isControllerSignedIn, organizationCards } from './logic.js';

function renderSignedOut(summary) {
  summary.innerHTML =
    '<div class="cv-empty"><div class="cv-empty-title">No controller session</div>' +
    '<div class="cv-empty-hint">Sign in as a controller to load organization context</div>' +
    `${SIGN_IN_BUTTON}</div>`;
  bindSignInButtons(summary);
}

function renderCards(summary, context, members, status) {
  summary.innerHTML = organizationCards(context, members, status)
    .map(
      ([title, rows]) =>
        `<div class="org-card"><div class="org-card-title">${esc(title)}</div>` +
        rows
          .map(
            ([label, value, mono]) =>
              `<div class="org-row"><span class="org-label">${esc(label)}</span>` +
              `<span class="org-value${mono ? ' mono' : ''}">${esc(value)}</span></div>`,
          )
          .join('') +
        '</div>',
    )
    .join('');
}

export const loadOrganization = latestOnly(async (current) => {
  const summary = $('orgSummary');
  const status = await readControllerStatus();
  if (!current() || !summary) return;
  if (!isControllerSignedIn(status)) {
    renderSignedOut(summary);
    return;
  }
  // A failing members read counts as none; a failing context read leaves the cards' fallbacks.
  const [context, members] = await Promise.allSettled([
    getOrganizationContext({ invoke }),
    getOrganizationMembers({ invoke }),
  ]);
  if (!current()) return;
  renderCards(
    summary,
    context.status === 'fulfilled' ? context.value : null,
    members.status === 'fulfilled' ? members.value : [],
    status,
  );
});

export function initOrganizationView() {}
