// Debian's Chromium, headless, for the page tests and the demo's screenshot: started with a
// profile folder of its own and driven over a pipe (no port), stopped by the process id it
// was started with, its whole process group, so that nothing stays running.
'use strict';
const puppeteer = require('puppeteer-core');

async function launchChromium(profile) {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    pipe: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--disable-extensions', '--mute-audio'],
  });
  return { browser, pid: browser.process().pid };
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return false;
  }
}

async function stopChromium({ browser, pid }) {
  await Promise.race([browser.close().catch(() => {}), new Promise((r) => setTimeout(r, 5000))]);
  // Chromium runs in a process group of its own (puppeteer starts it detached): whatever of
  // it is left goes with the group of the recorded id.
  for (const target of [-pid, pid]) {
    try {
      process.kill(target, 'SIGKILL');
    } catch (e) { /* already gone */ }
  }
  for (let n = 0; n < 50 && alive(pid); ++n) await new Promise((r) => setTimeout(r, 100));
}

module.exports = { launchChromium, stopChromium };
