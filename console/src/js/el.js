// DOM building without HTML strings: everything that reaches the page from a daemon is text.

/// el('button', {class: 'x', onclick: f, 'aria-label': 'y'}, 'text', child, [more, children])
/// Attributes named on* become listeners; `dataset` and `style`-free object; `hidden`,
/// `disabled` and friends take booleans. Children are nodes, strings (as text) or arrays;
/// null, undefined and false are skipped.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const [key, value] of Object.entries(attrs)) {
      if (value === undefined || value === null || value === false) continue;
      if (key.startsWith('on') && typeof value === 'function') {
        node.addEventListener(key.slice(2), value);
      } else if (key === 'dataset') {
        Object.assign(node.dataset, value);
      } else if (key === 'value') {
        node.value = value;
      } else if (value === true) {
        node.setAttribute(key, '');
      } else {
        node.setAttribute(key, String(value));
      }
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (child instanceof Node) node.appendChild(child);
    else node.appendChild(document.createTextNode(String(child)));
  }
}

/// Replaces a container's children, keeping keyboard focus on the element with the same
/// data-focus key when the re-render recreated it.
export function replaceChildren(container, ...children) {
  const active = document.activeElement;
  const key = active && container.contains(active) ? active.dataset.focus : undefined;
  container.replaceChildren();
  append(container, children);
  if (key !== undefined) {
    const again = container.querySelector(`[data-focus="${CSS.escape(key)}"]`);
    if (again) again.focus();
  }
}

/// A request's failure as words with its code, for the error slot beside what caused it.
export function errorText(error) {
  if (error && error.code) return `${error.message} (${error.code})`;
  return String(error && error.message ? error.message : error);
}

export function errorNode(error) {
  return el('p', { class: 'error', role: 'alert' }, errorText(error));
}
