// Writes screenshots of the app's main views (laptop and phone) into the folder given as the
// first argument: the real app over emulated links with the relay's join code imported, the
// boost on in bonded mode, and a finished speed test. Run through scripts/screenshots.
import fs from 'node:fs';
import path from 'node:path';
import { Rig, runSpeedTest } from './rig.js';

const out = path.resolve(process.argv[2] || 'docs/screenshots');
fs.mkdirSync(out, { recursive: true });
const links = [
  { name: 'wifi', mbit: 40, rtt: 20 },
  { name: 'dsl', mbit: 20, rtt: 40 },
  { name: 'iphone', mbit: 10, rtt: 80 },
];
const rig = await new Rig({ links }).start();
try {
  const page = await rig.newPage({ width: 1280, height: 900 });
  await page.goto(rig.url);
  await page.waitForFunction(() => document.querySelectorAll('#links tbody tr').length === 3);
  await page.type('#join-code', rig.joinCode);
  await page.click('#import');
  await page.waitForFunction(() => document.querySelector('#server-host').textContent === '127.0.0.1');
  await page.click('label:has(#boost)');
  await page.click('input[name=mode][value=bond]');
  await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Bündeln aktiv'), { timeout: 30_000 });
  await runSpeedTest(page, {
    onProgress: async () => {
      await page.waitForFunction(() => document.querySelector('#speed-phase').textContent === 'Upload', { timeout: 40_000 });
      await page.waitForFunction(() => document.querySelector('#speed-bar').value > 0.75, { timeout: 40_000 });
      await page.screenshot({ path: path.join(out, 'app-speedtest.png') });
    },
  });
  await page.$eval('#join-code', (e) => { e.value = ''; });
  await page.screenshot({ path: path.join(out, 'app-laptop.png'), fullPage: true });
  const phone = await rig.newPage({ width: 390, height: 844, mobile: true });
  await phone.goto(rig.url);
  await phone.waitForFunction(() => document.querySelectorAll('#links tbody tr').length === 3);
  await phone.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Bündeln aktiv'));
  await new Promise((r) => setTimeout(r, 3000)); // a few points on the chart
  await phone.screenshot({ path: path.join(out, 'app-phone.png'), fullPage: true });
  console.log(`screenshots in ${out}`);
} finally {
  await rig.stop();
}
