// One inbox of pending approvals across every machine and workspace: full cards, a count in
// the page title, and a browser notification when one arrives while the page is hidden.

import { el, replaceChildren } from '../el.js';
import { approvalCard } from './threads.js';

export class ApprovalsInbox {
  constructor({ root, store, connection, states, countNode, linkNode, notifyButton, showPlace }) {
    this.root = root;
    this.store = store;
    this.connection = connection;
    this.states = states;
    this.countNode = countNode;
    this.linkNode = linkNode;
    this.notifyButton = notifyButton;
    this.showPlace = showPlace;
    store.on('approvals', (detail) => {
      this.render();
      if (detail && detail.arrived) this.notify(detail.arrived);
    });
    for (const topic of ['machines', 'snapshot', 'connection']) store.on(topic, () => this.render());
    this.setUpNotifications();
    this.render();
  }

  setUpNotifications() {
    if (!('Notification' in window)) return;
    const update = () => {
      this.notifyButton.hidden = Notification.permission !== 'default';
    };
    this.notifyButton.addEventListener('click', async () => {
      try {
        await Notification.requestPermission();
      } catch {
        // Refused or unsupported: the title count still shows.
      }
      update();
    });
    update();
  }

  notify(entry) {
    if (!document.hidden || !('Notification' in window) || Notification.permission !== 'granted') return;
    try {
      const n = new Notification('Codex waits for your approval', {
        body: entry.approval.summary, tag: `approval-${entry.workspaceId}-${entry.threadId}`,
      });
      n.onclick = () => {
        window.focus();
        (this.root.closest('[tabindex]') || this.root).focus();
        n.close();
      };
    } catch {
      // Some browsers allow notifications only from a service worker; the title still counts.
    }
  }

  render() {
    const entries = [...this.store.approvals.values()].sort((a, b) => a.arrivedAt - b.arrivedAt);
    const count = entries.length;
    if ('Notification' in window) this.notifyButton.hidden = Notification.permission !== 'default';
    document.title = count ? `(${count}) nolva` : 'nolva';
    this.countNode.textContent = String(count);
    this.linkNode.classList.toggle('has', count > 0);
    this.linkNode.setAttribute('aria-label', `Approvals waiting: ${count}`);
    replaceChildren(this.root,
      el('h2', {}, 'Approvals', count ? ` (${count})` : ''),
      count ? entries.map((entry) => approvalCard({
        entry, store: this.store, connection: this.connection, states: this.states,
        rerender: () => this.store.emit('approvals', {}), showPlace: this.showPlace,
      })) : el('p', { class: 'muted' }, this.store.inboxComplete() ? 'Nothing waits for you.' : 'Asking the machines what waits for you…'));
    this.root.classList.toggle('empty', count === 0);
    document.body.classList.toggle('inbox-empty', count === 0);
  }
}
