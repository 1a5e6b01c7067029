// What an approval asks, read from its summary and details (no DOM): the command and its
// directory, the files and their diffs, or the permissions, one per line. The daemon writes
// the details as text; this is the one place that reads them.

const kCommandPrefix = 'Run command: ';
const kFilesPrefix = 'Allow file changes under ';
// The daemon's words for one permission each.
const kPermissionLine = /^(Network access|No network access|Read access to .+|Write access to .+)$/;

/// {kind: 'command' | 'file-change' | 'permissions' | 'other', command, cwd, notes: [lines],
///  files: [{path, kind, diff}], permissions: [lines]}
export function describeApproval(approval) {
  const summary = typeof approval.summary === 'string' ? approval.summary : '';
  const { prose, files } = splitFileDiffs(typeof approval.details === 'string' ? approval.details : '');
  let cwd = null;
  const rest = [];
  for (const line of prose) {
    const match = /^cwd: (.*)$/.exec(line);
    if (match && cwd === null) cwd = match[1];
    else if (line.trim() !== '' && line !== summary) rest.push(line);
  }
  const described = { kind: 'other', command: null, cwd, notes: rest, files, permissions: [] };
  if (summary.startsWith(kCommandPrefix) || summary === 'Codex wants to run a command') {
    described.kind = 'command';
    if (summary.startsWith(kCommandPrefix)) described.command = summary.slice(kCommandPrefix.length);
  } else if (files.length || summary.startsWith(kFilesPrefix) || summary === 'Codex wants to change files') {
    described.kind = 'file-change';
  } else if (rest.some((line) => kPermissionLine.test(line)) || summary === 'Codex wants additional permissions') {
    described.kind = 'permissions';
    described.permissions = rest.filter((line) => kPermissionLine.test(line));
    described.notes = rest.filter((line) => !kPermissionLine.test(line));
  }
  return described;
}

/// Splits text into the lines before the first file and one git-style diff per file: a block
/// opens at "diff --git a/p b/p" (its "kind: ..." line and "--- a/p" / "+++ b/p" headers follow)
/// or at a bare "--- a/p" / "+++ b/p" pair. Hunks are counted by their headers, so a removed
/// line that starts with "--" is not taken for the next file.
export function splitFileDiffs(text) {
  const lines = text.split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  const prose = [];
  const files = [];
  let current = null;
  let oldLeft = 0;
  let newLeft = 0;
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i];
    if (oldLeft > 0 || newLeft > 0) {
      if (line.startsWith('+')) newLeft -= 1;
      else if (line.startsWith('-')) oldLeft -= 1;
      else if (!line.startsWith('\\')) {
        oldLeft -= 1;
        newLeft -= 1;
      }
      current.lines.push(line);
      continue;
    }
    const git = /^diff --git a\/(.*) b\/(.*)$/.exec(line);
    if (git) {
      current = { path: git[2], kind: null, headed: false, lines: [line] };
      files.push(current);
      continue;
    }
    const next = lines[i + 1];
    if (/^--- (a\/|\/dev\/null)/.test(line) && next !== undefined && /^\+\+\+ (b\/|\/dev\/null)/.test(next)) {
      const path = next.startsWith('+++ b/') ? next.slice('+++ b/'.length) : line.slice('--- a/'.length);
      if (!current || current.headed) {
        current = { path, kind: null, headed: false, lines: [] };
        files.push(current);
      }
      current.path = path;
      current.headed = true;
      current.lines.push(line, next);
      i += 1;
      continue;
    }
    const kind = current && !current.headed && /^kind: (.*)$/.exec(line);
    if (kind) current.kind = kind[1];
    const hunk = current && /^@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@/.exec(line);
    if (hunk) {
      oldLeft = hunk[1] === undefined ? 1 : Number(hunk[1]);
      newLeft = hunk[2] === undefined ? 1 : Number(hunk[2]);
    }
    if (current) current.lines.push(line);
    else prose.push(line);
  }
  return { prose, files: files.map((f) => ({ path: f.path, kind: f.kind, diff: `${f.lines.join('\n')}\n` })) };
}
