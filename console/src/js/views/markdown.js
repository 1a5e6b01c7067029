// Assistant and plan text rendered from Markdown: marked reads it into tokens,
// markdown-tree.js decides what each becomes, and the nodes are built here with el() —
// no HTML string ever reaches the page.

import { Lexer } from '/vendor/marked.mjs';
import { el } from '../el.js';
import { markdownTree } from '../markdown-tree.js';

const lex = (source) => Lexer.lex(source, { gfm: true });

function build(n) {
  if ('text' in n) return document.createTextNode(n.text);
  const node = el(n.tag, n.attrs, n.children.map(build));
  if (n.tag === 'pre' && n.attrs.class === 'md-code') return codeBlock(node);
  return node;
}

/// A fenced block with a button copying its text.
function codeBlock(pre) {
  const copy = el('button', {
    type: 'button', class: 'md-copy', 'aria-label': 'Copy code',
    onclick: async () => {
      try {
        await navigator.clipboard.writeText(pre.textContent);
        copy.textContent = 'Copied';
      } catch {
        copy.textContent = 'Copy failed';
      }
      setTimeout(() => { copy.textContent = 'Copy'; }, 1500);
    },
  }, 'Copy');
  return el('div', { class: 'md-code-block' }, copy, pre);
}

/// The rendered text as one element.
export function renderMarkdown(source) {
  let tree;
  try {
    tree = markdownTree(source, lex);
  } catch {
    return el('div', { class: 'md plain' }, source);
  }
  return el('div', { class: 'md' }, tree.map(build));
}
