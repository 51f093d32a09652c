// The agent dashboards (the Agents menu's dialogs) and the status bar's skip-permissions toggle.
import { invoke } from '../../bridge/bridge.js';
import { $, esc, setStatus, installedAgents, setInstalledAgents } from '../../shared/state.js';
import { argToken, joinShellTokens, rawToken } from '../../shared/agent-shell.js';
import { loadOr, saveShown } from '../../shared/load.js';
import { closeOverlay, openOverlay } from '../../ui/overlays.js';
import { agentIcon, renderAgentPicker, updateProviderStatuses } from '../sessions/index.js';
import { terminals, errorText, claudeFlagTokens, gridHasSpace, report, workspaceRoot } from './bound.js';
import { showFileDetail } from './editor.js';
import {
  EFFORTS,
  INSTALL_COMMANDS,
  MODELS,
  capitalize,
  currentSettings,
  providerName,
  usageRow,
} from './logic.js';

const RECHECK_MS = 10000;

function content() {
  return $('providerModalContent');
}

function closeModal() {
  closeOverlay('providerModal');
}

export async function openProviderModal(provider) {
  const title = $('providerModalTitle');
  if (title) title.textContent = providerName(provider);
  const box = content();
  if (!box) return;
  box.innerHTML = 'Loading...';
  openOverlay('providerModal');
  if (!installedAgents?.[provider]) showInstaller(box, provider);
  else if (provider === 'claude') await showClaudeDashboard(box);
  else showOtherAgent(box, provider);
}

function showInstaller(box, provider) {
  const name = providerName(provider);
  const command = INSTALL_COMMANDS[provider] ?? '';
  box.innerHTML =
    '<div class="pv-missing">' +
    `<div class="pv-missing-icon">${agentIcon(provider)}</div>` +
    `<div class="pv-missing-title">${esc(name)} is not installed</div>` +
    '<div class="pv-missing-sub">Install it to use it in Mirevolt</div>' +
    `<code class="pv-command">${esc(command)}</code>` +
    '<button class="btn-primary pv-install" id="pvInstall">Install now</button></div>';
  const btn = $('pvInstall');
  btn.addEventListener('click', () => report('Installing', install(btn, provider, name, command)));
}

async function install(btn, provider, name, command) {
  btn.textContent = 'Installing...';
  btn.disabled = true;
  const root = await workspaceRoot();
  await terminals.spawnTerminal(null, `Install ${name}`, root, command);
  closeModal();
  setTimeout(() => report('Detecting agents', redetectAgents()), RECHECK_MS);
}

async function redetectAgents() {
  // A failure keeps the previous answer.
  const agents = await loadOr('Detecting agents', () => invoke('detect_installed_agents_cmd'), null);
  if (agents && typeof agents === 'object') setInstalledAgents(agents);
  renderAgentPicker();
  updateProviderStatuses();
}

function showOtherAgent(box, provider) {
  box.innerHTML =
    '<div class="pv-section"><div class="pv-section-title">Status</div>' +
    '<div class="pv-row"><span>Installed</span><span class="pv-yes">Yes</span></div></div>' +
    '<div class="pv-section"><div class="pv-section-title">Configuration</div>' +
    `<div class="pv-row"><span>Config directory</span><code>~/.${provider}/</code></div></div>`;
}

function choiceButtons(key, values, current) {
  return values
    .map(
      (v) =>
        `<button class="pv-choice${v === current ? ' active' : ''}" data-key="${key}" data-value="${esc(v)}">${esc(capitalize(v))}</button>`,
    )
    .join('');
}

function skipButton(on) {
  const btn = $('pvSkip');
  if (!btn) return;
  btn.textContent = on ? 'On' : 'Off';
  btn.classList.toggle('on', on);
  btn.dataset.on = on ? '1' : '';
}

async function showClaudeDashboard(box) {
  const settings = (await loadOr('Reading the agent settings', () => invoke('get_agent_settings_cmd'), {})) || {};
  const answer = await loadOr('Reading the usage', () => invoke('get_usage_cmd'), []);
  const usage = Array.isArray(answer) ? answer : [];
  const current = currentSettings(settings);
  box.innerHTML =
    `<div class="pv-section"><div class="pv-section-title">Model</div><div class="pv-choices">${choiceButtons('model', MODELS, current.model)}</div></div>` +
    `<div class="pv-section"><div class="pv-section-title">Effort</div><div class="pv-choices">${choiceButtons('effortLevel', EFFORTS, current.effortLevel)}</div></div>` +
    '<div class="pv-section"><div class="pv-section-title">Options</div>' +
    '<div class="pv-row"><span>Skip Permissions</span><button class="pv-btn" id="pvSkip"></button></div>' +
    '<div class="pv-row"><span>Run /doctor</span><button class="pv-btn" id="pvDoctor">Run</button></div>' +
    '<div class="pv-row"><span>CLAUDE.md</span><button class="pv-btn" id="pvClaudeMd">Edit</button></div>' +
    '<div class="pv-row"><span>settings.local.json</span><button class="pv-btn" id="pvSettingsLocal">Edit</button></div></div>' +
    (usage.length
      ? '<div class="pv-section"><div class="pv-section-title">Usage</div>' +
        usage
          .map(usageRow)
          .map((r) => `<div class="pv-row pv-usage"><span>${esc(r.label)}</span><span>${esc(r.value)}</span></div>`)
          .join('') +
        '</div>'
      : '');
  skipButton(current.skipPermissions);
  box.querySelectorAll('.pv-choice').forEach((btn) => {
    btn.addEventListener('click', () => report('Saving the setting', choose(box, btn)));
  });
  $('pvSkip').addEventListener('click', () => report('Saving the setting', setSkipFromDashboard()));
  $('pvDoctor').addEventListener('click', () => report('Run /doctor', runDoctor()));
  $('pvClaudeMd').addEventListener('click', () => report('Opening CLAUDE.md', editWorkspaceFile('CLAUDE.md')));
  $('pvSettingsLocal').addEventListener('click', () =>
    report('Opening settings.local.json', editWorkspaceFile('.claude/settings.local.json')),
  );
}

const CHOICE_STATUS = { model: 'Model', effortLevel: 'Effort' };

async function choose(box, btn) {
  const { key, value } = btn.dataset;
  try {
    await invoke('set_agent_setting', { key, value, scope: 'project' });
  } catch (err) {
    setStatus(`Saving the setting failed: ${errorText(err)}`);
    return;
  }
  box.querySelectorAll(`.pv-choice[data-key="${key}"]`).forEach((b) => b.classList.toggle('active', b === btn));
  setStatus(`${CHOICE_STATUS[key]}: ${btn.textContent}`);
}

async function setSkipFromDashboard() {
  const on = !$('pvSkip')?.dataset.on;
  try {
    await invoke('set_agent_setting', { key: 'skipPermissions', value: on, scope: 'project' });
  } catch (err) {
    setStatus(`Saving the setting failed: ${errorText(err)}`);
    return;
  }
  // The status bar's dot stays: it shows the configuration's value, which decides the flag.
  skipButton(on);
}

async function runDoctor() {
  closeModal();
  if (!gridHasSpace()) return;
  const root = await workspaceRoot();
  const flags = await claudeFlagTokens();
  const command = await joinShellTokens([rawToken('claude'), flags, argToken('/doctor')]);
  await terminals.spawnTerminal(null, 'Doctor', root, command);
}

async function editWorkspaceFile(relative) {
  closeModal();
  const root = (await workspaceRoot()).replace(/[/\\]+$/, '');
  await showFileDetail(`${root}/${relative}`);
}

function showSkipPerms(on) {
  $('skipDot')?.classList.toggle('on', on);
  if ($('providerModal')?.classList.contains('open')) skipButton(on);
}

// The dot decides the flag of new sessions, so it changes only once the value is saved.
export async function toggleSkipPerms() {
  const on = !$('skipDot')?.classList.contains('on');
  const saved = await saveShown('Skip permissions', { skipPermissions: on }, (cfg) =>
    showSkipPerms(cfg.skipPermissions === true),
  );
  if (!saved) return;
  showSkipPerms(on);
  setStatus(`Skip permissions: ${on ? 'ON' : 'OFF'}`);
}

export function initProviderModal() {
  $('providerModalClose')?.addEventListener('click', closeModal);
  $('providerModal')?.addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeModal();
  });
  for (const item of document.querySelectorAll('#agentDropdown [data-provider]')) {
    item.addEventListener('click', () => report('Opening the dashboard', openProviderModal(item.dataset.provider)));
  }
}
