// The Approvals view: the queue of pending instance key rotations, which admins approve or
// reject after a step-up, and the rail's badge with the queue's size.
import { invoke } from '../../bridge/bridge.js';
import { $, esc, setStatus } from '../../shared/state.js';
import { describeDesktopApprovalsAccess, getDesktopAccess } from '../access.js';
import {
  approvePendingRotation,
  getControllerStatus,
  getPendingRotations,
  rejectPendingRotation,
} from '../controller.js';
import { failureText, latestOnly, listWhenSignedIn, refreshTimer, requireStepUp } from './common.js';
import {
  APPROVALS_REFRESH_MS,
  approvalMeta,
  badgeText,
  buildApproval,
} from './logic.js';

let queue = [];

const ACTIONS = {
  approve: {
    denied: 'Admin access is required to approve rotations',
    running: 'Approving key rotation...',
    command: approvePendingRotation,
    done: 'Approval sent — key rotation approved',
  },
  reject: {
    denied: 'Admin access is required to reject rotations',
    running: 'Rejecting key rotation...',
    command: rejectPendingRotation,
    done: 'Key rotation rejected',
  },
};

export function setApprovalsBadge(count) {
  const badge = $('navBadgeApprovals');
  if (!badge) return;
  badge.textContent = badgeText(count);
  badge.style.display = count > 0 ? '' : 'none';
}

function renderQueue() {
  const access = getDesktopAccess();
  const note = $('approvalsAccessNote');
  if (note) {
    note.textContent = describeDesktopApprovalsAccess(access);
    note.style.display = '';
  }
  const list = $('approvalQueue');
  if (!list) return;
  if (!queue.length) {
    list.innerHTML =
      '<div class="cv-empty"><div class="cv-empty-title">No pending approvals</div>' +
      '<div class="cv-empty-hint">Key rotation and governance actions will appear here</div></div>';
    return;
  }
  const actions = access.canReviewApprovals
    ? '<button class="cv-btn approval-approve" type="button" data-action="approve">Approve</button>' +
      '<button class="cv-btn approval-reject" type="button" data-action="reject">Reject</button>'
    : '<span class="approval-locked">Admin access required</span>';
  list.innerHTML = queue
    .map(
      (a, i) =>
        `<div class="approval-item" data-index="${i}">` +
        '<span class="approval-type">Key Rotation</span>' +
        `<div class="approval-main"><div class="approval-name">${esc(a.instanceName)}</div>` +
        `<div class="approval-meta">${esc(approvalMeta(a))}</div></div>` +
        `<div class="approval-actions">${actions}</div></div>`,
    )
    .join('');
}

export const loadApprovals = latestOnly(async (current) => {
  const next = (await listWhenSignedIn('Loading the approvals', () => getPendingRotations({ invoke }))).map(buildApproval);
  if (!current()) return;
  queue = next;
  renderQueue();
  setApprovalsBadge(queue.length);
});

async function runAction(kind, approval) {
  const action = ACTIONS[kind];
  if (!getDesktopAccess().canReviewApprovals) throw new Error(action.denied);
  // Read just before: a failing read is the action's failure.
  const status = await getControllerStatus({ invoke });
  await requireStepUp(status);
  setStatus(action.running);
  await action.command({ invoke, instanceId: approval.instanceId, keyId: approval.id });
  setStatus(action.done);
}

async function onQueueClick(event) {
  const button = event.target.closest?.('button[data-action]');
  if (!button || button.disabled) return;
  const item = button.closest('.approval-item');
  const approval = queue[Number(item?.dataset.index)];
  const kind = button.dataset.action;
  if (!approval || !ACTIONS[kind]) return;
  button.disabled = true;
  try {
    await runAction(kind, approval);
  } catch (err) {
    setStatus(`${kind} failed: ${failureText(err)}`);
    button.disabled = false;
    return;
  }
  await loadApprovals();
}

export function initApprovalsView() {
  $('approvalsRefresh')?.addEventListener('click', () => loadApprovals());
  $('approvalQueue')?.addEventListener('click', onQueueClick);
}

const refresh = refreshTimer(() => loadApprovals(), APPROVALS_REFRESH_MS);
export const startApprovalsRefresh = refresh.start;
export const stopApprovalsRefresh = refresh.stop;
