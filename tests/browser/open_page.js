// Opens a page from file:// in headless Chromium, waits until its script says it is ready,
// prints how long that took, and keeps a screenshot of the whole page when asked.
// usage: node open_page.js PAGE [--screenshot PNG] [--repeat N]   (status 1 when it fails)
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const url = require('url');
const { launchChromium, stopChromium } = require('./chromium');

const args = process.argv.slice(2);
const pagePath = args[0];
const option = (name) => { const at = args.indexOf(name); return at > 0 ? args[at + 1] : undefined; };
const screenshot = option('--screenshot');
const repeat = Math.max(1, Number(option('--repeat') || 1));

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'page-chromium-'));
  let chromium, status = 0;
  try {
    chromium = await launchChromium(profile);
    const page = await chromium.browser.newPage();
    await page.setViewport({ width: 1280, height: 1000 });
    const errors = [];
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(e.message));
    const times = [], starts = [];
    for (let n = 0; n < repeat; ++n) {
      await page.goto(url.pathToFileURL(path.resolve(pagePath)).href, { waitUntil: 'load' });
      await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
      times.push(await page.$eval('body', (b) => Number(b.dataset.readyMs)));
      starts.push(await page.$eval('body', (b) => Number(b.dataset.scriptMs)));
    }
    const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1];
    console.log(`ready after ${times.join(' ')} ms (median ${median(times)} ms) ` +
                `from the navigation's start; its script began after ${median(starts)} ms (median)`);
    if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
    for (const e of errors) console.log('console error: ' + e);
    status = errors.length ? 1 : 0;
  } catch (e) {
    console.error('open_page: ' + (e && e.message || e));
    status = 1;
  } finally {
    if (chromium) await stopChromium(chromium);
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.exitCode = status;
})();
