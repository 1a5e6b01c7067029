// Starts the console: one connection, one store, the views.

import { Connection } from './connection.js';
import { Store } from './store.js';
import { el, errorText } from './el.js';
import { mirrorInlineStyles } from './xterm-csp.js';
import { MachinesView } from './views/machines.js';
import { WorkspaceView } from './views/workspace.js';
import { ChangesPanel } from './views/changes.js';
import { Terminals } from './views/terminals.js';
import { CodexExecPanel } from './views/codex.js';
import { ThreadsPanel } from './views/threads.js';
import { ApprovalsInbox } from './views/approvals.js';
import { FileFinder } from './views/finder.js';
import { Theme, InboxFold, FullWindow, shortcutList, listenForShortcuts } from './views/page-chrome.js';
import { AdditionSupport } from './additions.js';

const store = new Store();
const banner = document.getElementById('banner');
const statusNode = document.getElementById('status');
const errors = document.getElementById('errors');
let countdown = null;

const connection = new Connection({
  onEnvelope: (envelope, { unclaimed }) => {
    if (unclaimed) showGlobalError(unclaimed);
    store.apply(envelope);
  },
  onStatus: (status) => {
    store.setConnection(status);
    showStatus(status);
  },
});

function showStatus(status) {
  clearInterval(countdown);
  if (status.state === 'open') {
    statusNode.textContent = 'Connected';
    statusNode.className = 'status ok';
    banner.hidden = true;
    return;
  }
  if (status.state === 'connecting') {
    statusNode.textContent = status.attempt ? 'Reconnecting…' : 'Connecting…';
    statusNode.className = 'status';
    return;
  }
  statusNode.textContent = 'Disconnected';
  statusNode.className = 'status bad';
  const until = Date.now() + status.retryInMs;
  const words = el('span', {});
  const tick = () => {
    const seconds = Math.max(0, Math.ceil((until - Date.now()) / 1000));
    words.textContent = status.loggedOut
      ? `You are not logged in (you logged out, the login expired or its token was revoked): open a login link that nolva-broker add-ui prints. Trying again in ${seconds} s.`
      : `Connection to the broker lost. Reconnecting in ${seconds} s.`;
  };
  tick();
  countdown = setInterval(tick, 1000);
  banner.replaceChildren(words, el('button', { type: 'button', onclick: () => connection.retryNow() }, 'Reconnect now'));
  banner.hidden = false;
}

/// An error of this page's that no request claims any more (its request timed out, or it
/// concerned a plain message such as terminal input): claimed ones are shown beside their request.
function showGlobalError({ code, message, about }) {
  const words = `${about ? `The ${about} message was refused` : 'A message was refused'}: ${errorText({ code, message })}`;
  const node = el('p', { class: 'error' }, words,
    el('button', { type: 'button', class: 'icon', 'aria-label': 'Dismiss', onclick: () => node.remove() }, '×'));
  errors.appendChild(node);
}

/// Asks a machine for its full state: workspaces, terminal inventory, then the end marker.
function snapshot(machineId) {
  return connection.request(machineId, { type: 'machine.snapshot.requested' }, { timeoutMs: 60000 });
}

const theme = new Theme({ button: document.getElementById('theme-button') });
const support = new AdditionSupport();
const terminalHost = el('div', { class: 'term-host' });
mirrorInlineStyles(terminalHost);
let fullWindow = null;
const terminals = new Terminals({
  connection, store, host: terminalHost, support, theme: () => theme.terminal(), toggleFull: (on) => fullWindow.toggle(on),
});
fullWindow = new FullWindow({ terminals });
theme.onChange((terminalTheme) => terminals.setTheme(terminalTheme));
const approvalStates = new Map();
const machinesView = new MachinesView({ root: document.getElementById('machines'), store, connection, snapshot });

store.on('machines', ({ cameOnline }) => {
  for (const machineId of cameOnline) {
    snapshot(machineId).then(() => {
      machinesView.setError(machineId, null);
      terminals.resumeAll(machineId);
    }, (error) => machinesView.setError(machineId, error));
  }
  if (!store.selection.workspaceId) pickFirstWorkspace();
});
store.on('workspace', () => {
  if (!store.selection.workspaceId) pickFirstWorkspace();
});

function pickFirstWorkspace() {
  const remembered = sessionStorage.getItem('nolva.workspace');
  if (remembered && store.workspaces.has(remembered)) {
    store.select(remembered, sessionStorage.getItem('nolva.tab') || 'changes');
    return;
  }
  if (remembered) return; // wait for the remembered one to arrive
  const first = store.workspaces.values().next().value;
  if (first) store.select(first.workspaceId);
}
store.on('selection', (s) => {
  try {
    if (s.workspaceId) sessionStorage.setItem('nolva.workspace', s.workspaceId);
    sessionStorage.setItem('nolva.tab', s.tab);
  } catch {
    // storage refused: nothing to remember across reloads
  }
});

const changes = new ChangesPanel({ store, connection });
let workspaceView = null;
const finder = new FileFinder({
  store, connection, support,
  openFile: (workspaceId, path) => {
    store.select(workspaceId, 'changes');
    changes.open(path, 'file');
  },
  onSupport: () => workspaceView.renderHead(),
});
workspaceView = new WorkspaceView({
  root: document.getElementById('main'), store, connection, finder,
  panels: {
    changes,
    terminals: { element: terminals.panel, setWorkspace: (id) => terminals.setWorkspace(id) },
    codex: new CodexExecPanel({ store, connection }),
    threads: new ThreadsPanel({ store, connection, approvalStates }),
  },
});

let inboxFold = null;
new ApprovalsInbox({
  root: document.getElementById('inbox-body'), store, connection, states: approvalStates,
  countNode: document.getElementById('inbox-count'), linkNode: document.getElementById('inbox-link'),
  notifyButton: document.getElementById('notify-button'),
  showPlace: (entry) => {
    if (inboxFold.open) inboxFold.setOpen(false);
    store.select(entry.workspaceId, 'threads');
    store.emit('open-thread', { workspaceId: entry.workspaceId, threadId: entry.threadId });
  },
});

inboxFold = new InboxFold({ inbox: document.getElementById('inbox'), link: document.getElementById('inbox-link'), store });
const shortcuts = shortcutList();
document.body.appendChild(shortcuts);
document.getElementById('shortcuts-button').addEventListener('click', () => shortcuts.showModal());
const showTerminals = (step) => {
  const { workspaceId } = store.selection;
  if (!workspaceId) return false;
  if (store.selection.tab !== 'terminals') store.select(workspaceId, 'terminals');
  return terminals.cycle(step) || undefined;
};
listenForShortcuts({
  help: () => { if (!shortcuts.open) shortcuts.showModal(); },
  inbox: () => inboxFold.reveal(),
  finder: () => { if (store.selection.workspaceId) finder.open(store.selection.workspaceId); },
  'next-terminal': () => showTerminals(1),
  'previous-terminal': () => showTerminals(-1),
  'full-window': () => fullWindow.toggle(),
  // Esc outside the terminal (a shell and its programs need Esc): leave full window, close the panel.
  close: () => {
    if (document.querySelector('dialog[open]')) return false; // the dialog closes itself
    if (fullWindow.on) fullWindow.toggle(false);
    else if (inboxFold.open) inboxFold.setOpen(false);
    else return false;
    return undefined;
  },
});

// The terminal follows the visible area when a phone's keyboard opens or closes.
if (window.visualViewport) {
  window.visualViewport.addEventListener('resize', () => {
    document.documentElement.style.setProperty('--viewport-height', `${window.visualViewport.height}px`);
    for (const view of terminals.views.values()) view.refit();
  });
}

connection.start();
