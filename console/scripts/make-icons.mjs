// Draws the installable app's PNG icons from src/favicon.svg with Debian's chromium (through
// playwright-core), so the icons and the favicon cannot drift. The PNGs are committed; run
// again after changing the favicon:   node console/scripts/make-icons.mjs
// The maskable icon keeps the mark inside the central 80% safe zone on the favicon's colour.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { bins } from '../tests/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, '..', 'src');
const svg = fs.readFileSync(path.join(src, 'favicon.svg'), 'utf8');
const background = /<rect[^>]*fill="(#[0-9a-f]{3,6})"/i.exec(svg)[1];

const icons = [
  { file: 'icon-192.png', size: 192, inset: 0 },
  { file: 'icon-512.png', size: 512, inset: 0 },
  { file: 'maskable-512.png', size: 512, inset: 0.14 },
];

const browser = await chromium.launch({ executablePath: bins.chromium, args: ['--no-sandbox'] });
try {
  for (const { file, size, inset } of icons) {
    const page = await browser.newPage({ viewport: { width: size, height: size } });
    const mark = Math.round(size * (1 - 2 * inset));
    const image = `data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}`;
    await page.setContent(`<body style="margin:0;background:${inset ? background : 'transparent'};display:grid;place-items:center;width:${size}px;height:${size}px"><img src="${image}" width="${mark}" height="${mark}"></body>`);
    await page.locator('img').evaluate((img) => img.decode());
    await page.screenshot({ path: path.join(src, 'icons', file), omitBackground: !inset });
    await page.close();
  }
} finally {
  await browser.close();
}
