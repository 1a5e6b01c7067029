# The files nolva-broker embeds and serves, as pairs of <URL path> <file under console/>.
# Every other GET path is the broker's own (/login, /ui, /daemon, /healthz, /metrics) or 404.
set(NOLVA_CONSOLE_ASSETS
  /                       src/index.html
  /vendor/xterm.mjs       node_modules/@xterm/xterm/lib/xterm.mjs
  /vendor/xterm.css       node_modules/@xterm/xterm/css/xterm.css
  /vendor/addon-fit.mjs   node_modules/@xterm/addon-fit/lib/addon-fit.mjs
)
