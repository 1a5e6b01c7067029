# The files nolva-broker embeds and serves, as pairs of <URL path> <file under console/>.
# Every other GET path is the broker's own (/login, /ui, /daemon, /healthz, /metrics) or 404.
set(NOLVA_CONSOLE_ASSETS
  /                             src/index.html
  /style.css                    src/style.css
  /favicon.svg                  src/favicon.svg
  /manifest.webmanifest         src/manifest.webmanifest
  /icons/icon-192.png           src/icons/icon-192.png
  /icons/icon-512.png           src/icons/icon-512.png
  /icons/maskable-512.png       src/icons/maskable-512.png
  /js/main.js                   src/js/main.js
  /js/el.js                     src/js/el.js
  /js/connection.js             src/js/connection.js
  /js/socket-worker.js          src/js/socket-worker.js
  /js/store.js                  src/js/store.js
  /js/requests.js               src/js/requests.js
  /js/sender.js                 src/js/sender.js
  /js/approval-details.js       src/js/approval-details.js
  /js/xterm-csp.js              src/js/xterm-csp.js
  /js/terminal-stream.js        src/js/terminal-stream.js
  /js/terminal-answers.js       src/js/terminal-answers.js
  /js/terminal-inventory.js     src/js/terminal-inventory.js
  /js/markdown-tree.js          src/js/markdown-tree.js
  /js/finder-rank.js            src/js/finder-rank.js
  /js/additions.js              src/js/additions.js
  /js/shortcuts.js              src/js/shortcuts.js
  /js/theme.js                  src/js/theme.js
  /js/views/markdown.js         src/js/views/markdown.js
  /js/views/finder.js           src/js/views/finder.js
  /js/views/page-chrome.js      src/js/views/page-chrome.js
  /js/views/machines.js         src/js/views/machines.js
  /js/views/workspace.js        src/js/views/workspace.js
  /js/views/changes.js          src/js/views/changes.js
  /js/views/terminals.js        src/js/views/terminals.js
  /js/views/terminal.js         src/js/views/terminal.js
  /js/views/keybar.js           src/js/views/keybar.js
  /js/views/codex.js            src/js/views/codex.js
  /js/views/threads.js          src/js/views/threads.js
  /js/views/approvals.js        src/js/views/approvals.js
  /vendor/xterm.mjs             node_modules/@xterm/xterm/lib/xterm.mjs
  /vendor/xterm.css             node_modules/@xterm/xterm/css/xterm.css
  /vendor/addon-fit.mjs         node_modules/@xterm/addon-fit/lib/addon-fit.mjs
  /vendor/addon-search.mjs      node_modules/@xterm/addon-search/lib/addon-search.mjs
  /vendor/addon-web-links.mjs   node_modules/@xterm/addon-web-links/lib/addon-web-links.mjs
  /vendor/marked.mjs            node_modules/marked/lib/marked.esm.js
)
