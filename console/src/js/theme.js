// Light or dark: the browser's preference unless the person picked one here (kept in
// localStorage for this browser). The terminal's colours follow the page's.

export const kThemeKey = 'nolva.theme';

/// The theme to show: 'light' or 'dark'.
export function resolveTheme(stored, prefersDark) {
  if (stored === 'light' || stored === 'dark') return stored;
  return prefersDark ? 'dark' : 'light';
}

/// What the toggle stores next: the other theme than the one shown.
export function toggledTheme(shown) {
  return shown === 'dark' ? 'light' : 'dark';
}

export const kTerminalThemes = {
  dark: {
    background: '#0d1117', foreground: '#e6edf3', cursor: '#e6edf3', selectionBackground: '#3b5070',
  },
  light: {
    background: '#fbfbfc', foreground: '#1b1f24', cursor: '#1b1f24', selectionBackground: '#b6d3ff',
    black: '#1b1f24', red: '#b42318', green: '#1a7f37', yellow: '#8a5a00', blue: '#0b5fff',
    magenta: '#8250df', cyan: '#0a7a8a', white: '#6e7781',
    brightBlack: '#57606a', brightRed: '#d1242f', brightGreen: '#116329', brightYellow: '#6e4a00',
    brightBlue: '#0550ae', brightMagenta: '#6639ba', brightCyan: '#085f6b', brightWhite: '#8c959f',
  },
};
