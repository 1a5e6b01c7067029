// Benchmark: what a first visit to the console transfers (cold cache): the login redirect, the
// page, its styles and scripts and xterm.js, counted as bytes on the wire (headers included)
// until the console shows the machine online. Target: <= 600 KiB. The WebSocket's own traffic
// is data, not loading, and is left out.
//
// Run from the top of the repository after building the dev preset:
//   NOLVA_BROKER_BIN=build/dev/nolva-broker NOLVAD_BIN=build/dev/nolvad \
//   NOLVA_FAKE_BIN_DIR=build/dev/tests/fakes/bin node console/bench/cold-load.mjs

import { World } from '../tests/harness.mjs';

const world = new World();
try {
  await world.start();
  const context = await world.browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const requests = new Map();
  let total = 0;
  cdp.on('Network.requestWillBeSent', (e) => {
    // A redirect (the login's) ends one response and starts the next request under the same id.
    if (e.redirectResponse) {
      total += e.redirectResponse.encodedDataLength || 0;
      requests.set(`${e.requestId}-redirect`, { url: e.redirectResponse.url, status: e.redirectResponse.status, bytes: e.redirectResponse.encodedDataLength });
    }
  });
  cdp.on('Network.responseReceived', (e) => requests.set(e.requestId, { url: e.response.url, status: e.response.status }));
  cdp.on('Network.loadingFinished', (e) => {
    total += e.encodedDataLength;
    const r = requests.get(e.requestId);
    if (r) r.bytes = e.encodedDataLength;
  });
  // A worker fetches its script itself, out of the page's sight; Playwright sees it.
  const seenByPlaywright = [];
  context.on('requestfinished', (request) => seenByPlaywright.push(request));
  const started = Date.now();
  await page.goto(world.loginUrl);
  await page.waitForURL(`${world.origin}/`);
  await page.getByRole('region', { name: 'Machine laptop' }).getByText('online', { exact: true }).waitFor();
  const ms = Date.now() - started;
  await page.waitForLoadState('networkidle');
  for (const request of seenByPlaywright) {
    const response = await request.response();
    if (!response || [...requests.values()].some((r) => r.url === request.url())) continue;
    // On the wire: the (gzip) body its content-length gives, and the headers.
    const bytes = Number(response.headers()['content-length'] || 0) + (await request.sizes()).responseHeadersSize;
    requests.set(`worker ${request.url()}`, { url: request.url(), status: response.status(), bytes });
    total += bytes;
  }
  for (const r of [...requests.values()].sort((a, b) => (b.bytes || 0) - (a.bytes || 0))) {
    const url = new URL(r.url);
    console.log(`  ${String(r.bytes ?? '?').padStart(8)} B  ${r.status}  ${url.pathname}${url.pathname === '/login' ? '?token=…' : ''}`);
  }
  console.log(`cold load: ${(total / 1024).toFixed(1)} KiB transferred in ${requests.size} responses (target <= 600 KiB); machine shown online after ${ms} ms`);
} finally {
  await world.stop();
}
