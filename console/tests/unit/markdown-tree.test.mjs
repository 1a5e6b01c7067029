// Assistant text to safe nodes: what marked reads, what the page may show (node alone).

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Lexer } from 'marked';
import { markdownTree, safeHref, decodeEntities } from '../../src/js/markdown-tree.js';

const lex = (text) => Lexer.lex(text, { gfm: true });

/// The tree written compactly: `tag[attr=value](children)` and text in quotes.
function show(nodes) {
  return nodes.map((n) => {
    if ('text' in n) return JSON.stringify(n.text);
    const attrs = Object.entries(n.attrs).filter(([, v]) => v !== null && v !== undefined).map(([k, v]) => `${k}=${v}`);
    return `${n.tag}${attrs.length ? `[${attrs.join(' ')}]` : ''}${n.children.length ? `(${show(n.children)})` : ''}`;
  }).join(' ');
}

/// Every element name in the tree.
function tags(nodes, into = new Set()) {
  for (const n of nodes) {
    if ('tag' in n) {
      into.add(n.tag);
      tags(n.children, into);
    }
  }
  return into;
}

describe('markdown tree', () => {
  const cases = [
    { name: 'heading', text: '## Plan', want: 'h2[class=md-heading]("Plan")' },
    { name: 'emphasis and code span', text: 'a **b** *c* `d<e>`', want: 'p("a " strong("b") " " em("c") " " code("d<e>"))' },
    { name: 'tight list', text: '- one\n- two', want: 'ul(li(span("one")) li(span("two")))' },
    { name: 'ordered list from 3', text: '3. three\n4. four', want: 'ol[start=3](li(span("three")) li(span("four")))' },
    { name: 'fenced code keeps text, language as data', text: '```js\nif (a < b) {}\n```', want: 'pre[class=md-code data-lang=js](code("if (a < b) {}"))' },
    { name: 'inline HTML is text', text: 'x <img src=x onerror=alert(1)> y', want: 'p("x " "<img src=x onerror=alert(1)>" " y")' },
    { name: 'block HTML is text', text: '<script>alert(1)</script>', want: 'p[class=md-raw]("<script>alert(1)</script>")' },
    { name: 'http link opens apart', text: '[docs](https://example.com/a)', want: 'p(a[href=https://example.com/a rel=noopener noreferrer target=_blank]("docs"))' },
    { name: 'javascript: link keeps only its words', text: '[x](javascript:alert(1))', want: 'p(span("x"))' },
    { name: 'data: link keeps only its words', text: '[x](data:text/html,hi)', want: 'p(span("x"))' },
    { name: 'relative link keeps only its words', text: '[x](/logout)', want: 'p(span("x"))' },
    { name: 'image becomes a link to it', text: '![chart](https://example.com/c.png)', want: 'p(a[href=https://example.com/c.png rel=noopener noreferrer target=_blank class=md-image]("[image: chart]"))' },
    { name: 'image of another scheme is its words', text: '![x](javascript:alert(1))', want: 'p("[image: x]")' },
    { name: 'table with alignment', text: '| a | b |\n|---|--:|\n| 1 | 2 |',
      want: 'div[class=md-table](table(thead(tr(th("a") th[class=md-align-right]("b"))) tbody(tr(td("1") td[class=md-align-right]("2")))))' },
    { name: 'entities decoded as text', text: 'a &amp; b &lt;i&gt;', want: 'p("a & b <i>")' },
    { name: 'backslash escape', text: '\\*not em\\*', want: 'p("*" "not em" "*")' },
    { name: 'autolink', text: 'see https://example.com', want: 'p("see " a[href=https://example.com/ rel=noopener noreferrer target=_blank]("https://example.com"))' },
    { name: 'task list', text: '- [x] done', want: 'ul(li[class=md-task]("☑ " span("done")))' },
  ];
  for (const c of cases) {
    it(c.name, () => assert.equal(show(markdownTree(c.text, lex)), c.want));
  }

  it('never makes an element outside the allowed set, whatever the input', () => {
    const allowed = new Set(['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'span', 'strong', 'em', 'del', 'code', 'pre', 'br', 'a',
      'ul', 'ol', 'li', 'blockquote', 'hr', 'div', 'table', 'thead', 'tbody', 'tr', 'th', 'td']);
    const hostile = [
      '<iframe src="https://example.com"></iframe>', '<a href="javascript:alert(1)">x</a>', '<style>*{}</style>',
      '[x](<javascript:alert(1)>)', '[x]( JAVASCRIPT:alert(1) )', '<svg onload=alert(1)>', '> <b>q</b>\n> - <i>l</i>',
      '| <b>a</b> |\n|--|\n| <img src=x> |', '[r]: javascript:alert(1)\n\n[x][r]',
    ];
    for (const text of hostile) {
      const tree = markdownTree(text, lex);
      for (const tag of tags(tree)) assert.ok(allowed.has(tag), `${tag} from ${text}`);
      const links = JSON.stringify(tree).match(/"href":"[^"]*"/g) || [];
      for (const link of links) assert.match(link, /"href":"https?:/, text);
    }
  });
});

describe('safeHref', () => {
  for (const [href, want] of [
    ['https://example.com/x?y=1#z', 'https://example.com/x?y=1#z'],
    ['http://localhost:8080/', 'http://localhost:8080/'],
    [' https://example.com ', 'https://example.com/'],
    ['javascript:alert(1)', null], ['JaVaScRiPt:alert(1)', null], ['java\nscript:alert(1)', null],
    ['data:text/html,x', null], ['vbscript:x', null], ['file:///etc/passwd', null], ['mailto:a@b.c', null],
    ['/relative', null], ['//example.com/x', null], ['', null], [undefined, null],
  ]) {
    it(`${JSON.stringify(href)} -> ${want}`, () => assert.equal(safeHref(href), want));
  }
});

describe('decodeEntities', () => {
  for (const [text, want] of [
    ['&lt;b&gt;', '<b>'], ['&#65;&#x42;', 'AB'], ['&unknown;', '&unknown;'], ['&#0;', '\ufffd'], ['&#xD800;', '\ufffd'],
    ['&#x110000;', '\ufffd'], ['a & b', 'a & b'],
  ]) {
    it(`${text}`, () => assert.equal(decodeEntities(text), want));
  }
});
