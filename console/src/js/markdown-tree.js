// Assistant text as a tree of plain nodes, from marked's token stream: {tag, attrs, children}
// or {text}. Nothing here makes HTML: raw HTML in the text becomes a text node, links keep
// only http(s) targets, images become links to their source (the page loads no remote
// image). No DOM, so the rules are tested with node alone (tests/unit/markdown-tree.test.mjs).

/// The target of a link the console may open, or null: only absolute http and https URLs.
export function safeHref(href) {
  if (typeof href !== 'string') return null;
  let url;
  try {
    url = new URL(href.trim());
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}

const kEntities = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

/// Character references left in text tokens: decoded for reading, never parsed as markup.
export function decodeEntities(text) {
  return text.replace(/&(#x[0-9a-f]{1,6}|#[0-9]{1,7}|[a-z]+);/gi, (whole, name) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) ? String.fromCodePoint(code) : '\ufffd';
    }
    const known = kEntities[name.toLowerCase()];
    return known === undefined ? whole : known;
  });
}

const node = (tag, attrs, children) => ({ tag, attrs: attrs || {}, children: children || [] });
const text = (value) => ({ text: value });

function inline(tokens) {
  return (tokens || []).map(inlineToken).filter(Boolean);
}

function inlineToken(t) {
  switch (t.type) {
    case 'text':
      return t.tokens ? node('span', {}, inline(t.tokens)) : text(t.escaped ? t.text : decodeEntities(t.text));
    case 'escape': return text(t.text);
    case 'strong': return node('strong', {}, inline(t.tokens));
    case 'em': return node('em', {}, inline(t.tokens));
    case 'del': return node('del', {}, inline(t.tokens));
    case 'codespan': return node('code', {}, [text(t.text)]);
    case 'br': return node('br');
    case 'link': {
      const href = safeHref(t.href);
      if (!href) return node('span', {}, inline(t.tokens));
      return node('a', { href, rel: 'noopener noreferrer', target: '_blank' }, inline(t.tokens));
    }
    case 'image': {
      const href = safeHref(t.href);
      const label = t.text || 'image';
      return href ? node('a', { href, rel: 'noopener noreferrer', target: '_blank', class: 'md-image' }, [text(`[image: ${label}]`)])
        : text(`[image: ${label}]`);
    }
    case 'html': return text(t.raw); // shown as written
    case 'checkbox': return null; // its item says it
    default: return t.raw ? text(t.raw) : null;
  }
}

function cellAttrs(align) {
  return align ? { class: `md-align-${align}` } : {};
}

function block(t) {
  switch (t.type) {
    case 'space': return null;
    case 'heading': return node(`h${Math.min(6, Math.max(1, t.depth))}`, { class: 'md-heading' }, inline(t.tokens));
    case 'paragraph': return node('p', {}, inline(t.tokens));
    case 'text': return node('p', {}, t.tokens ? inline(t.tokens) : [text(decodeEntities(t.text))]);
    case 'code': return node('pre', { class: 'md-code', 'data-lang': t.lang ? String(t.lang).split(/\s/)[0] : null },
      [node('code', {}, [text(t.text)])]);
    case 'blockquote': return node('blockquote', {}, blocks(t.tokens));
    case 'hr': return node('hr');
    case 'list': {
      const start = t.ordered && t.start !== '' && t.start !== 1 ? String(t.start) : null;
      return node(t.ordered ? 'ol' : 'ul', { start }, t.items.map((item) => node('li', item.task ? { class: 'md-task' } : {}, [
        item.task ? text(item.checked ? '☑ ' : '☐ ') : null,
        // A tight list's items hold text, not paragraphs: keep them inline.
        ...(item.tokens || []).filter((child) => child.type !== 'checkbox').flatMap((child) => (child.type === 'text' && !item.loose
          ? [node('span', {}, child.tokens ? inline(child.tokens) : [text(decodeEntities(child.text))])]
          : [block(child)])),
      ].filter(Boolean))));
    }
    case 'table': return node('div', { class: 'md-table' }, [node('table', {}, [
      node('thead', {}, [node('tr', {}, t.header.map((cell, i) => node('th', cellAttrs(t.align[i]), inline(cell.tokens))))]),
      node('tbody', {}, t.rows.map((row) => node('tr', {}, row.map((cell, i) => node('td', cellAttrs(t.align[i]), inline(cell.tokens)))))),
    ])]);
    case 'html': return node('p', { class: 'md-raw' }, [text(t.raw.replace(/\n+$/, ''))]);
    case 'def': return null;
    default: return t.raw ? node('p', {}, [text(t.raw)]) : null;
  }
}

function blocks(tokens) {
  return (tokens || []).map(block).filter(Boolean);
}

/// The tree of a document, from `lex(text)` (marked's Lexer.lex).
export function markdownTree(source, lex) {
  return blocks(lex(String(source ?? '')));
}
