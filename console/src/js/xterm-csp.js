// xterm.js writes its measured cell sizes and its theme into <style> elements, and a few
// colours (24-bit colours, contrast fixes) through setAttribute('style', ...). The page's
// Content-Security-Policy allows no inline style, so the browser refuses both. The CSSOM is
// outside that policy: each such <style> is mirrored into a constructed stylesheet adopted by
// the document, and a script's setAttribute('style', text) is carried out as
// `style.cssText = text`, which has the same result. Markup still gets no inline style.

const mirrored = new Map(); // <style> element -> CSSStyleSheet

function syncStyle(styleElement) {
  let sheet = mirrored.get(styleElement);
  if (!sheet) {
    sheet = new CSSStyleSheet();
    mirrored.set(styleElement, sheet);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  }
  sheet.replaceSync(styleElement.textContent || '');
}

function dropStyle(styleElement) {
  const sheet = mirrored.get(styleElement);
  if (!sheet) return;
  mirrored.delete(styleElement);
  document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== sheet);
}

function visit(node, found) {
  if (node.nodeType !== 1) return;
  if (node.nodeName === 'STYLE') found.add(node);
  else if (node.firstElementChild && node.getElementsByTagName('style').length) {
    for (const s of node.getElementsByTagName('style')) found.add(s);
  }
}

let patched = false;

function routeStyleAttributeThroughCssom() {
  if (patched) return;
  patched = true;
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function setAttributeStyleViaCssom(name, value) {
    if (this.style && typeof name === 'string' && name.toLowerCase() === 'style') {
      this.style.cssText = String(value);
      return;
    }
    setAttribute.call(this, name, value);
  };
}

/// Watches `root` (the element that holds the terminals) for as long as the page lives.
export function mirrorInlineStyles(root) {
  routeStyleAttributeThroughCssom();
  const observer = new MutationObserver((records) => {
    const styles = new Set();
    let removed = false;
    for (const record of records) {
      if (record.type === 'childList') {
        for (const node of record.addedNodes) visit(node, styles);
        if (record.removedNodes.length) removed = true;
        if (record.target.nodeName === 'STYLE') styles.add(record.target);
      } else if (record.type === 'characterData') {
        const parent = record.target.parentNode;
        if (parent && parent.nodeName === 'STYLE') styles.add(parent);
      }
    }
    for (const style of styles) if (style.isConnected) syncStyle(style);
    if (removed) for (const style of [...mirrored.keys()]) if (!style.isConnected) dropStyle(style);
  });
  observer.observe(root, { subtree: true, childList: true, characterData: true });
  for (const style of root.querySelectorAll('style')) syncStyle(style);
}
