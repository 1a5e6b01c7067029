// One-shot `codex exec` jobs of a workspace: the form, and each job's outcome. The last
// kJobsKept jobs are kept in the tab's sessionStorage, so a reload shows them again; the answer
// to a job still running when the page went still reaches the reloaded page (it goes to every
// console of the user) and is taken by its requestId.

import { el, replaceChildren, errorNode } from '../el.js';

const kJobsKey = 'nolva.exec-jobs';
const kJobsKept = 20;

function sessionStore() {
  try {
    return globalThis.sessionStorage || null;
  } catch {
    return null;
  }
}

export class CodexExecPanel {
  constructor({ store, connection }) {
    this.store = store;
    this.connection = connection;
    this.storage = sessionStore();
    // {requestId, workspaceId, prompt, state: 'running'|'done'|'failed', started, result, error: {code, message}, before: reloaded while running}
    this.jobs = this.load();
    this.workspaceId = null;
    this.prompt = el('textarea', { name: 'prompt', rows: '3', required: true, id: 'exec-prompt' });
    this.timeout = el('input', { type: 'number', name: 'timeout', min: '1', max: '86400', value: '600', id: 'exec-timeout', inputmode: 'numeric' });
    this.form = el('form', { class: 'exec-form', onsubmit: (event) => { event.preventDefault(); this.run(); } },
      el('label', { for: 'exec-prompt' }, 'Prompt'), this.prompt,
      el('div', { class: 'row' },
        el('label', { for: 'exec-timeout' }, 'Time limit (seconds)'), this.timeout,
        el('button', { type: 'submit', class: 'primary' }, 'Run codex exec')));
    this.results = el('div', { class: 'exec-results' });
    this.element = el('div', { class: 'codex-exec' }, el('h3', {}, 'Run codex exec'), this.form, this.results);
    store.on('message', (envelope) => this.answer(envelope.content));
  }

  /// The answer to a job started before a reload, which no request of this page waits for.
  answer(c) {
    if (c.type !== 'codex.exec.result' && c.type !== 'request.failed') return;
    const job = this.jobs.find((j) => j.before && j.state === 'running' && j.requestId === c.requestId);
    if (!job) return;
    if (c.type === 'codex.exec.result') {
      job.state = 'done';
      job.result = c;
    } else {
      job.state = 'failed';
      job.error = { code: c.code, message: c.message };
    }
    this.save();
    this.render();
  }

  load() {
    try {
      const saved = JSON.parse((this.storage && this.storage.getItem(kJobsKey)) || '[]');
      if (!Array.isArray(saved)) return [];
      return saved.filter((j) => j && typeof j.workspaceId === 'string' && typeof j.prompt === 'string')
        .slice(0, kJobsKept).map((j) => (j.state === 'running' ? { ...j, before: j.before || 'reload' } : j));
    } catch {
      return [];
    }
  }

  save() {
    if (!this.storage) return;
    this.jobs.splice(kJobsKept);
    // The newest first; when the tab's storage is full, the oldest jobs are given up.
    for (let kept = this.jobs.length; kept >= 0; kept -= 1) {
      try {
        this.storage.setItem(kJobsKey, JSON.stringify(this.jobs.slice(0, kept)));
        return;
      } catch {
        // too big: try with one job fewer
      }
    }
  }

  setWorkspace(workspaceId) {
    this.workspaceId = workspaceId;
    this.render();
  }

  async run() {
    const prompt = this.prompt.value;
    if (!prompt.trim()) return;
    const seconds = Math.max(1, Math.min(86400, Number(this.timeout.value) || 600));
    const requestId = this.connection.nextId('req');
    const job = { requestId, workspaceId: this.workspaceId, prompt, state: 'running', started: Date.now() };
    this.jobs.unshift(job);
    this.save();
    this.render();
    try {
      job.result = await this.connection.request(this.store.machineOfWorkspace(job.workspaceId), {
        type: 'codex.exec.requested', requestId, workspaceId: job.workspaceId, prompt, timeoutMs: seconds * 1000,
      }, { timeoutMs: seconds * 1000 + 60000 });
      job.state = 'done';
    } catch (error) {
      if (error.code === 'connection_lost') {
        // The job runs on; its answer goes to every console of the user, this one included
        // once it is connected again.
        job.before = 'connection';
        this.connection.watch(requestId);
      } else {
        job.state = 'failed';
        job.error = { code: error.code, message: error.message };
      }
    }
    this.save();
    this.render();
  }

  render() {
    const jobs = this.jobs.filter((j) => j.workspaceId === this.workspaceId);
    replaceChildren(this.results, jobs.map((job) => el('article', { class: `exec-job ${job.state}`, 'aria-label': 'codex exec job' },
      el('p', { class: 'exec-prompt' }, el('span', { class: 'muted' }, 'Prompt: '), job.prompt),
      job.state === 'running' ? el('p', { class: 'muted' }, job.before
        ? `${job.before === 'connection' ? 'The connection was lost while it ran' : 'Started before this page was reloaded'}: its result shows here if it comes while the page is open.`
        : 'Running…') : null,
      job.state === 'failed' ? errorNode(job.error) : null,
      job.result ? resultNode(job.result) : null)));
  }
}

function resultNode(r) {
  const facts = [
    r.exitCode === undefined ? 'no exit code' : `exit code ${r.exitCode}`,
    r.timedOut ? 'timed out' : null,
    r.truncated ? 'output truncated (128 KiB kept per stream)' : null,
    `${(r.durationMs / 1000).toFixed(1)} s`,
  ].filter(Boolean);
  return el('div', {},
    el('p', { class: `exec-facts${r.exitCode === 0 && !r.timedOut ? '' : ' bad'}` }, facts.join(' · ')),
    el('h4', {}, 'stdout'), el('pre', { class: 'out' }, r.stdout || '(empty)'),
    // Codex writes its own warnings and progress to stderr even when all went well: folded, as
    // something to read when wanted, not as an error.
    r.stderr ? el('details', { class: 'exec-stderr' },
      el('summary', {}, `stderr (${lineCount(r.stderr)} ${lineCount(r.stderr) === 1 ? 'line' : 'lines'})`),
      el('pre', { class: 'out' }, r.stderr)) : null);
}

function lineCount(text) {
  return text.split('\n').filter((line, i, all) => line !== '' || i < all.length - 1).length;
}
