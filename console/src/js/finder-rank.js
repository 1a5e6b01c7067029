// Which paths the file finder offers for what was typed, best first. A path matches when the
// typed characters appear in it in order (case ignored); a match ranks higher the more of it
// falls in the file name, at word starts and in runs. No DOM (tests/unit/finder-rank.test.mjs).

const kSeparators = '/._- ';

/// The score of `path` for `query`, or -1 when it does not match. `query` is lower case and
/// has no spaces.
export function scorePath(query, path) {
  if (!query) return 0;
  const lower = path.toLowerCase();
  const nameStart = path.lastIndexOf('/') + 1;
  // Whole substring in the name: the strongest signal.
  const inName = lower.indexOf(query, nameStart);
  if (inName >= 0) return 1000 + (inName === nameStart ? 200 : 0) - (path.length - nameStart) - path.length / 100;
  let score = 0;
  let at = 0;
  let previous = -2;
  for (const ch of query) {
    const found = lower.indexOf(ch, at);
    if (found < 0) return -1;
    if (found === previous + 1) score += 5;
    if (found === 0 || kSeparators.includes(path[found - 1])) score += 8;
    if (found >= nameStart) score += 3;
    previous = found;
    at = found + 1;
  }
  const contiguous = lower.indexOf(query);
  if (contiguous >= 0) score += 100;
  return score - path.length / 100;
}

/// At most `limit` of `paths` matching `typed`, best first; ties keep the daemon's order.
export function rankPaths(typed, paths, limit = 50) {
  const query = String(typed || '').toLowerCase().replace(/\s+/g, '');
  if (!query) return paths.slice(0, limit);
  const scored = [];
  for (let i = 0; i < paths.length; i += 1) {
    const score = scorePath(query, paths[i]);
    if (score >= 0) scored.push({ path: paths[i], score, i });
  }
  scored.sort((a, b) => b.score - a.score || a.i - b.i);
  return scored.slice(0, limit).map((s) => s.path);
}

/// The selected row after a key: arrows move and wrap, Home/End jump; null for other keys.
export function moveSelection(key, selected, count) {
  if (count <= 0) return null;
  switch (key) {
    case 'ArrowDown': return (selected + 1) % count;
    case 'ArrowUp': return (selected - 1 + count) % count;
    case 'PageDown': return Math.min(count - 1, selected + 10);
    case 'PageUp': return Math.max(0, selected - 10);
    default: return null;
  }
}
