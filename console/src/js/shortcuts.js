// The page's keyboard shortcuts. None is a key a terminal or a text field needs: they are
// Alt+Shift chords (a shell reads plain Alt as Meta), and `?` only counts outside anything
// that takes typing. No DOM (tests/unit/shortcuts.test.mjs).

export const kShortcuts = [
  { action: 'help', keys: '?', words: 'Show this list' },
  { action: 'inbox', keys: 'Alt+Shift+A', words: 'Jump to the approvals inbox' },
  { action: 'finder', keys: 'Alt+Shift+F', words: 'Find a file of the workspace' },
  { action: 'next-terminal', keys: 'Alt+Shift+]', words: 'Next terminal' },
  { action: 'previous-terminal', keys: 'Alt+Shift+[', words: 'Previous terminal' },
  { action: 'full-window', keys: 'Alt+Shift+M', words: 'Terminal full window, or back' },
  { action: 'leave-terminal', keys: 'F6', words: 'Leave the terminal (keyboard back to the page)' },
  { action: 'close', keys: 'Esc', words: 'Close a dialog; leave full window (outside the terminal)' },
];

// By physical key, so the chord is the same on every layout and Shift does not change it.
const kChords = {
  KeyA: 'inbox', KeyF: 'finder', BracketRight: 'next-terminal', BracketLeft: 'previous-terminal', KeyM: 'full-window',
};

/// The action for a keydown, or null. `where`: 'terminal' (xterm.js has the focus), 'field'
/// (an input, textarea, select or editable element) or 'page'.
export function shortcutFor(event, where) {
  if (event.altKey && event.shiftKey && !event.ctrlKey && !event.metaKey) {
    return kChords[event.code] || null;
  }
  if (where !== 'page' || event.ctrlKey || event.altKey || event.metaKey) return null;
  if (event.key === '?') return 'help';
  if (event.key === 'Escape') return 'close';
  return null;
}

/// Where the focus is, for shortcutFor: from the focused element's facts.
export function focusPlace({ inTerminal, tag, editable, type }) {
  if (inTerminal) return 'terminal';
  if (editable) return 'field';
  const name = String(tag || '').toUpperCase();
  if (name === 'TEXTAREA' || name === 'SELECT') return 'field';
  if (name === 'INPUT') return ['button', 'submit', 'reset', 'checkbox', 'radio'].includes(String(type || '').toLowerCase()) ? 'page' : 'field';
  return 'page';
}
