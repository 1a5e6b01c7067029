// The page around the workspace: the theme toggle, the approvals inbox folding into the
// header's count, the terminal's full-window mode, the shortcut list and the keys that reach
// them.

import { el } from '../el.js';
import { kThemeKey, resolveTheme, toggledTheme, kTerminalThemes } from '../theme.js';
import { kShortcuts, shortcutFor, focusPlace } from '../shortcuts.js';

// From this width the approvals column leaves the terminal at least 110 columns.
const kInboxColumnQuery = '(min-width: 1600px)';

function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export class Theme {
  constructor({ button }) {
    this.button = button;
    this.listeners = new Set();
    this.media = window.matchMedia('(prefers-color-scheme: dark)');
    this.media.addEventListener('change', () => this.apply());
    button.addEventListener('click', () => {
      try {
        localStorage.setItem(kThemeKey, toggledTheme(this.current));
      } catch {
        // storage refused: the toggle lasts for this page only
        this.override = toggledTheme(this.current);
      }
      this.apply();
    });
    this.apply();
  }

  apply() {
    this.current = resolveTheme(this.override || stored(kThemeKey), this.media.matches);
    document.documentElement.dataset.theme = this.current;
    const other = toggledTheme(this.current);
    this.button.textContent = other === 'dark' ? 'Dark' : 'Light';
    this.button.setAttribute('aria-label', `Switch to the ${other} theme`);
    for (const listener of this.listeners) listener(this.terminal());
  }

  terminal() {
    return kTerminalThemes[this.current];
  }

  onChange(listener) {
    this.listeners.add(listener);
  }
}

/// The inbox is a column only when wide and holding approvals; else the header's count opens
/// it as a panel.
export class InboxFold {
  constructor({ inbox, link, store }) {
    this.inbox = inbox;
    this.link = link;
    this.store = store;
    this.wide = window.matchMedia(kInboxColumnQuery);
    this.wide.addEventListener('change', () => this.update());
    this.closeButton = el('button', { type: 'button', class: 'icon inbox-close', 'aria-label': 'Close the approvals panel', onclick: () => this.setOpen(false) }, '×');
    inbox.prepend(this.closeButton);
    link.setAttribute('aria-controls', 'inbox');
    link.addEventListener('click', (event) => {
      event.preventDefault();
      if (this.column()) this.inbox.focus();
      else this.setOpen(!this.open);
    });
    store.on('approvals', () => this.update());
    this.open = false;
    this.update();
  }

  column() {
    return this.wide.matches && this.store.approvals.size > 0;
  }

  setOpen(open) {
    this.open = open;
    this.update();
    if (open) this.inbox.focus();
  }

  /// Opens the inbox wherever it is (the shortcut).
  reveal() {
    if (this.column()) this.inbox.focus();
    else this.setOpen(true);
  }

  update() {
    const column = this.column();
    document.body.classList.toggle('inbox-column', column);
    document.body.classList.toggle('inbox-open', !column && this.open);
    this.link.setAttribute('aria-expanded', String(column || this.open));
  }
}

export class FullWindow {
  constructor({ terminals }) {
    this.terminals = terminals;
    this.on = false;
  }

  toggle(on = !this.on) {
    const view = this.terminals.shown();
    this.on = on && !!view && view.opened;
    document.body.classList.toggle('term-full', this.on);
    for (const button of document.querySelectorAll('.full-toggle')) button.textContent = this.on ? 'Exit full window' : 'Full window';
    if (view) {
      view.refit();
      view.focus();
    }
  }
}

export function shortcutList() {
  return el('dialog', { class: 'shortcuts', 'aria-label': 'Keyboard shortcuts' },
    el('h2', {}, 'Keyboard shortcuts'),
    el('table', {}, el('tbody', {}, kShortcuts.map((s) => el('tr', {}, el('td', {}, el('kbd', {}, s.keys)), el('td', {}, s.words))))),
    el('p', { class: 'muted small' }, 'In a terminal every key goes to the shell; press F6 first, or use the Alt+Shift chords.'),
    el('form', { method: 'dialog' }, el('button', { type: 'submit' }, 'Close')));
}

/// Listens for the page's shortcuts; `actions` maps an action name to a function.
export function listenForShortcuts(actions) {
  document.addEventListener('keydown', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const where = focusPlace({
      inTerminal: !!(target && target.closest('.xterm')),
      tag: target && target.tagName, type: target && target.getAttribute('type'),
      editable: !!(target && target.isContentEditable),
    });
    const action = shortcutFor(event, where);
    if (!action || !actions[action]) return;
    if (actions[action](event) === false) return;
    event.preventDefault();
    event.stopPropagation();
  }, true);
}
