// The approvals, governance and organization sections as the frame's views: what entering,
// leaving and reloading each one does.
import { initApprovalsView, loadApprovals, startApprovalsRefresh, stopApprovalsRefresh } from './approvals.js';
import { initAuditView, loadAudit, startAuditRefresh, stopAuditRefresh } from './audit.js';
import {
  initControllersView,
  loadControllers,
  startControllersRefresh,
  stopControllersRefresh,
} from './controllers.js';
import { initOrganizationView, loadOrganization } from './organization.js';

export const approvalsView = {
  init() {
    initApprovalsView();
    // Once at start, so the rail's badge is right before the section is opened.
    loadApprovals();
  },
  show() {
    loadApprovals();
    startApprovalsRefresh();
  },
  hide: stopApprovalsRefresh,
  reload: () => loadApprovals(),
};

export const governanceView = {
  init() {
    initControllersView();
    initAuditView();
  },
  show() {
    loadAudit();
    loadControllers();
    startAuditRefresh();
    startControllersRefresh();
  },
  hide() {
    stopAuditRefresh();
    stopControllersRefresh();
  },
  async reload() {
    await loadControllers();
    await loadAudit();
  },
};

export const organizationView = {
  init: initOrganizationView,
  show: () => loadOrganization(),
  reload: () => loadOrganization(),
};
