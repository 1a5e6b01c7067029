// One-shot `codex exec` jobs of a workspace: the form, and each job's outcome.

import { el, replaceChildren, errorNode } from '../el.js';

export class CodexExecPanel {
  constructor({ store, connection }) {
    this.store = store;
    this.connection = connection;
    this.jobs = []; // {workspaceId, prompt, state: 'running'|'done'|'failed', result, error}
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
  }

  setWorkspace(workspaceId) {
    this.workspaceId = workspaceId;
    this.render();
  }

  async run() {
    const prompt = this.prompt.value;
    if (!prompt.trim()) return;
    const seconds = Math.max(1, Math.min(86400, Number(this.timeout.value) || 600));
    const job = { workspaceId: this.workspaceId, prompt, state: 'running', started: Date.now() };
    this.jobs.unshift(job);
    this.render();
    try {
      job.result = await this.connection.request(this.store.machineOfWorkspace(job.workspaceId), {
        type: 'codex.exec.requested', workspaceId: job.workspaceId, prompt, timeoutMs: seconds * 1000,
      }, { timeoutMs: seconds * 1000 + 60000 });
      job.state = 'done';
    } catch (error) {
      job.state = 'failed';
      job.error = error;
    }
    this.render();
  }

  render() {
    const jobs = this.jobs.filter((j) => j.workspaceId === this.workspaceId);
    replaceChildren(this.results, jobs.map((job) => el('article', { class: `exec-job ${job.state}`, 'aria-label': 'codex exec job' },
      el('p', { class: 'exec-prompt' }, el('span', { class: 'muted' }, 'Prompt: '), job.prompt),
      job.state === 'running' ? el('p', { class: 'muted' }, 'Running…') : null,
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
    r.stderr ? [el('h4', {}, 'stderr'), el('pre', { class: 'out err' }, r.stderr)] : null);
}
