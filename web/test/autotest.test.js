// The automatic speed test in a real browser: the page says when one starts, over which links
// and about how much data it uses, and with its result how much it used; the explanations say
// what the last test used.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Rig } from './rig.js';

const links = [
  { name: 'wifi', mbit: 20, rtt: 20 },
  { name: 'dsl', mbit: 10, rtt: 40 },
];

describe('the automatic speed test', { timeout: 300_000 }, () => {
  let rig;
  let page;

  before(async () => {
    rig = await new Rig({ links }).start();
    page = await rig.newPage();
  });
  after(async () => {
    await rig?.stop();
    if (page) assert.deepEqual(page.problems, []);
  });

  test('announces itself and reports the data it used', { timeout: 240_000 }, async () => {
    // Every speed event the page receives, in order.
    await page.evaluateOnNewDocument(() => {
      window.speedEvents = [];
      const Real = window.EventSource;
      window.EventSource = class extends Real {
        constructor(...args) {
          super(...args);
          this.addEventListener('message', (m) => {
            const ev = JSON.parse(m.data);
            if (ev.ev === 'speed') window.speedEvents.push(ev);
          });
        }
      };
    });
    await page.goto(rig.url);
    await page.waitForFunction(() => document.querySelectorAll('#links tbody tr').length === 2);
    // The explanation of automatic tests is there before any test ran.
    assert.match(await page.$eval('#speed .help p', (e) => e.textContent), /Automatische Tests:.*125 MB/s);
    await page.type('#join-code', rig.joinCode);
    await page.click('#import');
    await page.waitForFunction(() => document.querySelector('#server-host').textContent === '127.0.0.1');
    await page.click('input[name=mode][value=bond]');

    // Once the tunnels have settled, the core starts a bonded test by itself (a direct one may
    // come first when the import took longer than the core's first look).
    await page.waitForFunction(() => !document.querySelector('#speed-auto').hidden &&
      document.querySelector('#speed-auto').textContent.includes('gebündelt'), { timeout: 150_000 });
    const notice = await page.$eval('#speed-auto', (e) => e.textContent);
    assert.match(notice, /^Automatischer Geschwindigkeitstest läuft gebündelt über (wifi und dsl|dsl und wifi): etwa 20 s\.$/);
    const toasts = await page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.textContent));
    assert.ok(toasts.includes(notice), JSON.stringify(toasts));
    // A page opened while the test runs (here: reloaded) says so too, from the app's replay.
    await page.reload();
    await page.waitForFunction((n) => !document.querySelector('#speed-auto').hidden &&
      document.querySelector('#speed-auto').textContent === n, { timeout: 15_000 }, notice);
    assert.match(await page.$eval('#speed-phase', (e) => e.textContent), /^automatisch: /);

    await page.waitForFunction(() => document.querySelector('#speed-phase').textContent === 'fertig', { timeout: 90_000 });
    assert.equal(await page.$eval('#speed-auto', (e) => e.hidden), true);
    const done = await page.evaluate(() => window.speedEvents.filter((e) => e.phase === 'done').pop());
    assert.ok(done && done.auto && done.bonded, JSON.stringify(done));
    // What the core counted, as the page shows it: the total and each link's part.
    const mb = (bytes) => `${Math.round(bytes / 1e6)} MB`;
    const use = await page.$eval('#speed-use', (e) => e.textContent);
    const total = done.bytes_down + done.bytes_up;
    assert.ok(total > 10e6, JSON.stringify(done));
    assert.ok(use.startsWith(`Verbrauch: ${mb(total)} (`), use);
    for (const l of done.links) {
      const part = l.bytes_down + l.bytes_up;
      if (part >= 10e6) assert.ok(use.includes(`${l.label} ${mb(part)}`), use);
    }
    // The explanations now name what the last test used.
    const explained = await page.$$eval('.auto-use', (es) => es.map((e) => e.textContent));
    assert.deepEqual(explained, [`Der letzte Test hat ${mb(total)} verbraucht.`, `Der letzte Test hat ${mb(total)} verbraucht.`]);

    // The next automatic test's notice estimates its use from this one: shown after a reload
    // from the stored result, with a start event as the core sends it.
    await page.reload();
    await page.waitForFunction(() => document.querySelector('.auto-use').textContent !== '');
    assert.equal(await page.$eval('.auto-use', (e) => e.textContent), `Der letzte Test hat ${mb(total)} verbraucht.`);
  });
});
