// The keys a phone's soft keyboard lacks: Esc, Tab, Ctrl and Shift (sticky for the next key,
// so Ctrl-C and Shift-Tab are two taps), arrows and Home/End in the terminal's cursor-key
// mode, PgUp/PgDn, and Paste (the soft keyboard has no paste into a terminal).

import { el } from '../el.js';

const arrows = { up: 'A', down: 'B', right: 'C', left: 'D', home: 'H', end: 'F' };
const pages = { pageUp: '5', pageDown: '6' };

/// The bytes of a cursor or paging key with Shift and Ctrl as xterm sends them.
export function navigationKey(which, { shift = false, ctrl = false, applicationCursor = false } = {}) {
  const modifier = 1 + (shift ? 1 : 0) + (ctrl ? 4 : 0);
  if (pages[which]) return modifier > 1 ? `\x1b[${pages[which]};${modifier}~` : `\x1b[${pages[which]}~`;
  if (modifier > 1) return `\x1b[1;${modifier}${arrows[which]}`;
  return `${applicationCursor ? '\x1bO' : '\x1b['}${arrows[which]}`;
}

export class KeyBar {
  /// send(data) writes to the terminal; applicationCursor() tells the cursor-key mode;
  /// refocus() gives the terminal back its focus so the soft keyboard stays open.
  /// paste() puts the clipboard's text into the terminal.
  constructor(send, applicationCursor, refocus, paste) {
    this.send = send;
    this.applicationCursor = applicationCursor;
    this.refocus = refocus;
    this.ctrl = false;
    this.shift = false;
    const key = (label, name, action, extra = {}) => {
      const button = el('button', {
        type: 'button', class: 'key', 'aria-label': name, ...extra,
        // Keep the focus (and the soft keyboard) in the terminal.
        onpointerdown: (event) => event.preventDefault(),
        onclick: () => {
          action();
          this.refocus();
        },
      }, label);
      return button;
    };
    this.ctrlButton = key('Ctrl', 'Ctrl', () => this.toggle('ctrl'), { 'aria-pressed': 'false' });
    this.shiftButton = key('Shift', 'Shift', () => this.toggle('shift'), { 'aria-pressed': 'false' });
    this.element = el('div', { class: 'keybar', role: 'toolbar', 'aria-label': 'Terminal keys' },
      el('div', { class: 'keyrow' },
        key('Esc', 'Escape', () => this.press('\x1b')),
        key('Tab', 'Tab', () => this.press(this.shift ? '\x1b[Z' : '\t')),
        this.ctrlButton, this.shiftButton,
        key('←', 'Left', () => this.arrow('left')),
        key('↑', 'Up', () => this.arrow('up')),
        key('↓', 'Down', () => this.arrow('down')),
        key('→', 'Right', () => this.arrow('right'))),
      el('div', { class: 'keyrow' },
        key('Home', 'Home', () => this.arrow('home')),
        key('End', 'End', () => this.arrow('end')),
        key('PgUp', 'Page up', () => this.arrow('pageUp')),
        key('PgDn', 'Page down', () => this.arrow('pageDown')),
        key('|', 'Pipe', () => this.press('|')),
        key('~', 'Tilde', () => this.press('~')),
        key('/', 'Slash', () => this.press('/')),
        key('-', 'Dash', () => this.press('-')),
        paste ? key('Paste', 'Paste', () => paste()) : null));
  }

  toggle(which) {
    this[which] = !this[which];
    this.render();
  }

  render() {
    this.ctrlButton.setAttribute('aria-pressed', String(this.ctrl));
    this.shiftButton.setAttribute('aria-pressed', String(this.shift));
  }

  release() {
    if (!this.ctrl && !this.shift) return;
    this.ctrl = false;
    this.shift = false;
    this.render();
  }

  press(data) {
    this.send(this.apply(data));
  }

  arrow(which) {
    const data = navigationKey(which, { shift: this.shift, ctrl: this.ctrl, applicationCursor: this.applicationCursor() });
    this.release();
    this.send(data);
  }

  /// Applies the sticky modifiers to what the keyboard typed next, then releases them.
  apply(data) {
    if (!this.ctrl && !this.shift) return data;
    let out = data;
    if (data.length === 1) {
      let ch = data;
      if (this.shift) ch = ch.toUpperCase();
      if (this.ctrl) {
        const code = ch.toUpperCase().charCodeAt(0);
        if (code >= 64 && code <= 95) ch = String.fromCharCode(code - 64); // @ A-Z [ \ ] ^ _
        else if (ch === ' ') ch = '\x00';
        else if (ch === '?') ch = '\x7f';
      }
      out = ch;
    }
    this.release();
    return out;
  }
}
