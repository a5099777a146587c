// Link roles and this month's usage in a browser against the real app, core and relay: a
// metered link with a small cap, its bar against the core's count, the reached cap and the
// 80 % notice at the link and in the status line, and the core's German error for a bad cap.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Rig, runSpeedTest } from './rig.js';

const links = [
  { name: 'wifi', mbit: 40, rtt: 20 },
  { name: 'lte', mbit: 20, rtt: 40 },
];

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const row = (name) => `#roles-list .role-row[data-name="${name}"]`;

// A figure as the page writes it ("12,3 kB", "1,05 MB", "512 Byte") in bytes.
function figureBytes(t) {
  const m = /^([\d.]+(?:,\d+)?) (Byte|kB|MB|GB)\b/.exec(t);
  assert.ok(m, `no figure in "${t}"`);
  const unit = { Byte: 1, kB: 1e3, MB: 1e6, GB: 1e9 }[m[2]];
  return Number(m[1].replace(/\./g, '').replace(',', '.')) * unit;
}

// In the page: for each of the next n "stats" events, the link's month_bytes and the figure the
// page shows once it has drawn that tick (read on the next task, after the page's own stream).
const figuresAndCounts = (page, name, n) => page.evaluate((name, n) => new Promise((resolve) => {
  const out = [];
  const es = new EventSource('/events');
  es.onmessage = (m) => {
    const ev = JSON.parse(m.data);
    if (ev.ev !== 'stats') return;
    const l = ev.links.find((x) => x.name === name);
    setTimeout(() => {
      const sel = `#roles-list .role-row[data-name="${name}"] .usage-text`;
      out.push({ core: l.month_bytes, shown: document.querySelector(sel).textContent });
      if (out.length === n) { es.close(); resolve(out); }
    }, 200);
  };
}), name, n);

describe('link roles and usage', { timeout: 300_000 }, () => {
  let rig;
  let page;
  const roles = () => {
    const cfg = JSON.parse(fs.readFileSync(path.join(rig.work, 'core', 'config.json'), 'utf8'));
    return cfg.roles || {};
  };
  // Sets a link's role in the page; a cap in GB as the user types it.
  async function setRole(name, role, capGb) {
    await page.select(`${row(name)} .role-pick`, role);
    if (role !== 'metered') return;
    await page.$eval(`${row(name)} .cap`, (e) => { e.value = ''; });
    await page.type(`${row(name)} .cap`, capGb);
    await page.click(`${row(name)} .cap-set`);
  }

  before(async () => {
    rig = await new Rig({ links }).start();
    page = await rig.newPage();
    await page.goto(rig.url);
    await page.waitForFunction(() => document.querySelectorAll('#roles-list .role-row').length === 2);
    await page.type('#join-code', rig.joinCode);
    await page.click('#import');
    await page.waitForFunction(() => document.querySelector('#server-host').textContent === '127.0.0.1');
    await page.click('label:has(#boost)');
    await page.click('input[name=mode][value=bond]');
    await page.waitForFunction(() => /Bündeln aktiv: \d+ Tunnel über 2 von 2/.test(document.querySelector('#status').textContent), { timeout: 30_000 });
  });
  after(async () => {
    await rig?.stop();
    if (page) assert.deepEqual(page.problems, []);
  });

  test('a bad cap gets the page\'s or the core\'s German message at the link', { timeout: 60_000 }, async () => {
    await setRole('lte', 'metered', 'viel');
    await page.waitForFunction((s) => !document.querySelector(`${s} .role-msg`).hidden, {}, row('lte'));
    assert.equal(await text(page, `${row('lte')} .role-msg`), 'Bitte die Obergrenze als Zahl in GB eingeben, etwa 2,5.');
    // 0,0001 GB is 0 MB: the core refuses it, in its own words.
    await setRole('lte', 'metered', '0,0001');
    await page.waitForFunction((s) => /mindestens 1 MB/.test(document.querySelector(`${s} .role-msg`).textContent), {}, row('lte'));
    assert.equal(await text(page, `${row('lte')} .role-msg`), 'Die Obergrenze muss mindestens 1 MB sein');
    assert.deepEqual(roles(), {});
  });

  test('a metered link shows this month\'s usage against its cap, as the core counts it', { timeout: 60_000 }, async (t) => {
    await setRole('lte', 'metered', '0,002');
    await page.waitForFunction((s) => / von 0,002 GB \(\d+ %\)$/.test(document.querySelector(`${s} .usage-text`).textContent), {}, row('lte'));
    assert.deepEqual(roles(), { lte: { role: 'metered', cap_mb: 2 } });
    assert.equal(await page.$eval(`${row('lte')} .role-msg`, (e) => e.hidden), true);
    assert.equal(await text(page, '#links tr[data-name="lte"] .role-tag'), 'getaktet');
    // The figure beside the bar within 1 % of the core's count of that moment; the link's
    // pings keep counting, so each figure is held against the ticks around it.
    const seen = await figuresAndCounts(page, 'lte', 4);
    for (let i = 1; i < seen.length; i++) {
      const shown = figureBytes(seen[i].shown);
      const near = [seen[i - 1].core, seen[i].core].map((c) => Math.abs(shown - c) / c);
      assert.ok(Math.min(...near) <= 0.01, `shown ${seen[i].shown}, core ${seen[i - 1].core}/${seen[i].core}`);
      assert.ok(seen[i].core > 0, 'the tunnels\' bytes count');
    }
    const worst = Math.max(...seen.slice(1).map((x, i) => Math.min(...[seen[i].core, x.core].map((c) => Math.abs(figureBytes(x.shown) - c) / c))));
    t.diagnostic(`figure vs. count: at most ${(worst * 100).toFixed(2)} % apart over ${seen.length - 1} ticks`);
    // The bar's width is the share of the cap.
    const bar = await page.$eval(`${row('lte')} .usage-bar`, (e) => [e.firstElementChild.getBoundingClientRect().width, e.getBoundingClientRect().width]);
    const last = seen[seen.length - 1].core;
    assert.ok(Math.abs(bar[0] / bar[1] - last / 2e6) < 0.02, `bar ${bar[0]}/${bar[1]}, ${last} of 2 MB`);
    assert.equal(await text(page, `${row('wifi')} .usage-text`).then((t) => t.startsWith('Diesen Monat ')), true);
  });

  test('the reached cap and the 80 % notice show at the link and in the status line', { timeout: 150_000 }, async (t) => {
    await runSpeedTest(page);
    await page.waitForFunction((s) => document.querySelector(`${s} .usage-bar`).classList.contains('full'), {}, row('lte'));
    assert.match(await text(page, `${row('lte')} .usage-note`), /^Obergrenze von 0,002 GB erreicht: Die Leitung dient bis zum Monatsende nur noch als Reserve\.$/);
    assert.equal(await text(page, '#links tr[data-name="lte"] .role-tag'), 'Obergrenze erreicht');
    await page.waitForFunction(() => / lte: Obergrenze erreicht, nur noch Reserve\.$/.test(document.querySelector('#status').textContent));
    assert.match(await page.$eval('#status', (e) => e.className), /\bwarn\b/);

    // A cap the count lies between 80 and 100 % of: the core's notice for the new cap, in
    // its own words, at the link and a short one in the status line. Caps are whole MB, so
    // a count of a few MB may have none (3.19 MB: 3 is below it, 4 puts it under 80 %); then
    // another speed test under a large cap adds to the count.
    // With 1 % to spare each way: the page's figure has three digits.
    const capFor = (used) => {
      const mb = Math.floor((used * 0.99) / 0.8e6);
      return mb * 1e6 > used * 1.01 ? mb : 0;
    };
    let used = figureBytes(await text(page, `${row('lte')} .usage-text`));
    for (let round = 0; round < 3 && !capFor(used); round++) {
      t.diagnostic(`no whole-MB cap fits ${used} bytes: another speed test`);
      await setRole('lte', 'metered', '1');
      await page.waitForFunction((s) => !document.querySelector(`${s} .usage-bar`).classList.contains('full'), {}, row('lte'));
      await runSpeedTest(page);
      used = figureBytes(await text(page, `${row('lte')} .usage-text`));
    }
    const capMb = capFor(used);
    t.diagnostic(`lte carried ${used} bytes this month; cap raised to ${capMb} MB`);
    assert.ok(capMb > 0 && capMb * 0.8e6 <= used && used < capMb * 1e6, `no whole-MB cap fits the ${used} bytes lte carried`);
    await setRole('lte', 'metered', String(capMb / 1000).replace('.', ','));
    await page.waitForFunction((s) => / \(80 %\)\. Bei der Obergrenze dient sie nur noch als Reserve\.$/.test(document.querySelector(`${s} .usage-note`).textContent), { timeout: 30_000 }, row('lte'));
    assert.match(await text(page, `${row('lte')} .usage-note`), new RegExp(`^Die Leitung lte hat in diesem Monat \\d+ MB von ${capMb} MB verbraucht`));
    assert.equal(await text(page, '#links tr[data-name="lte"] .role-tag'), 'getaktet, 80 %');
    await page.waitForFunction(() => / lte: 80 % der Obergrenze verbraucht\.$/.test(document.querySelector('#status').textContent));
    assert.deepEqual(roles(), { lte: { role: 'metered', cap_mb: capMb } });
  });

  test('a link becomes a reserve and normal again', { timeout: 60_000 }, async () => {
    await setRole('lte', 'backup');
    await page.waitForFunction(() => document.querySelector('#links tr[data-name="lte"] .role-tag').textContent === 'Reserve');
    assert.deepEqual(roles(), { lte: { role: 'backup' } });
    assert.equal(await page.$eval(`${row('lte')} .usage-bar`, (e) => e.hidden), true);
    assert.equal(await page.$eval(`${row('lte')} .cap-box`, (e) => e.hidden), true);
    await setRole('lte', 'normal');
    await page.waitForFunction(() => document.querySelector('#links tr[data-name="lte"] .role-tag').hidden);
    assert.deepEqual(roles(), {});
    assert.doesNotMatch(await text(page, '#status'), /Obergrenze/);
  });
});
