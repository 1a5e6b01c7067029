# The files nolva-broker embeds and serves, as pairs of <URL path> <file under console/>.
# Every other GET path is the broker's own (/login, /ui, /daemon, /healthz, /metrics) or 404.
set(NOLVA_CONSOLE_ASSETS
  /                             src/index.html
  /style.css                    src/style.css
  /favicon.svg                  src/favicon.svg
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
)
