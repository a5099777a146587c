// Every control of the page within reach at phone and laptop width: nothing scrolls sideways,
// no control lies outside the screen or in a box that would need scrolling to reach it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Rig } from './rig.js';

const links = [
  { name: 'wifi', mbit: 40, rtt: 20 },
  { name: 'dsl', mbit: 20, rtt: 40 },
  { name: 'iphone', mbit: 10, rtt: 80 },
];
const sizes = [
  { what: 'phone', width: 375, height: 812, mobile: true },
  { what: 'laptop', width: 1280, height: 900, mobile: false },
];

describe('the page\'s layout', { timeout: 200_000 }, () => {
  let rig;
  before(async () => { rig = await new Rig({ links }).start(); });
  after(async () => { await rig?.stop(); });

  for (const size of sizes) {
    test(`every control is reachable without sideways scrolling (${size.what}, ${size.width} px)`, { timeout: 60_000 }, async () => {
      const page = await rig.newPage(size);
      await page.goto(rig.url);
      await page.waitForFunction(() => document.querySelectorAll('#links tbody tr').length === 3);
      // A server, so that every control of the server card is on.
      if (!(await page.$eval('#server-host', (e) => e.textContent === '127.0.0.1'))) {
        await page.type('#join-code', rig.joinCode);
        await page.click('#import');
        await page.waitForFunction(() => document.querySelector('#server-host').textContent === '127.0.0.1');
      }
      await page.click('#export');
      await page.waitForFunction(() => document.querySelector('#export-code').value.length > 20);
      // The controls of the sections that show on use: a rule over a link, a link picked as
      // metered (its cap field), an invited device's code and the device list.
      await page.click('#rule-add');
      await page.select('#rules-list > li:last-child .rule-way', 'link');
      await page.select('#roles-list .role-row .role-pick', 'metered');
      await page.type('#invite-name', `Gerät am ${size.what}`);
      await page.click('#invite');
      await page.waitForFunction(() => !document.querySelector('#invite-box').hidden);
      await page.waitForFunction((n) => document.querySelector(`#devices-list li[data-name="${n}"]`), {}, `Gerät am ${size.what}`);
      const closed = await page.evaluate(unreachable);
      assert.deepEqual(closed, [], `out of reach with every explanation closed (${size.what})`);
      // An opened explanation stays on the screen too.
      for (const summary of await page.$$('details.help > summary')) {
        await summary.click();
        const open = await page.evaluate(unreachable);
        assert.deepEqual(open, [], `out of reach with an explanation open (${size.what})`);
        await summary.click();
      }
      // The export field shows its whole placeholder, not a stump of it.
      const room = await page.$eval('#export-code', (e) => {
        const cs = getComputedStyle(e);
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = cs.font;
        const inner = e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        return { inner, need: ctx.measureText(e.placeholder).width };
      });
      assert.ok(room.inner >= room.need, `export field ${JSON.stringify(room)}`);
      // Every link's switch and rate are on the screen.
      const cells = await page.$$eval('#links tbody tr', (rows) => rows.map((r) => [r.querySelector('.slider'), r.querySelector('.rate')]
        .map((e) => { const b = e.getBoundingClientRect(); return b.width > 0 && b.left >= 0 && b.right <= innerWidth; })));
      assert.deepEqual(cells, cells.map(() => [true, true]));
      assert.deepEqual(page.problems, []);
      await page.close();
    });
  }
});

// In the page: a description of everything out of reach: the page scrolling sideways, a box
// that scrolls sideways, or a visible control (or a link's rate) beyond the screen's edges.
function unreachable() {
  const out = [];
  const root = document.scrollingElement;
  if (root.scrollWidth > innerWidth) out.push(`page ${root.scrollWidth} px wide`);
  for (const e of document.querySelectorAll('body *')) {
    const cs = getComputedStyle(e);
    if (/(auto|scroll)/.test(cs.overflowX) && e.scrollWidth > e.clientWidth + 1) {
      out.push(`${e.tagName}#${e.id}.${e.className} scrolls sideways`);
    }
  }
  const controls = 'button, input:not([type=checkbox]), select, summary, .switch .slider, #links .rate';
  for (const e of document.querySelectorAll(controls)) {
    const b = e.getBoundingClientRect();
    if (b.width === 0 && b.height === 0) continue; // not shown
    if (b.left < 0 || b.right > innerWidth + 0.5) {
      out.push(`${e.tagName}#${e.id}.${e.className} at ${Math.round(b.left)}..${Math.round(b.right)}`);
    }
  }
  for (const p of document.querySelectorAll('details[open] > p')) {
    const b = p.getBoundingClientRect();
    if (b.left < 0 || b.right > innerWidth + 0.5) out.push(`${p.parentElement.firstElementChild.getAttribute('aria-label')} at ${Math.round(b.left)}..${Math.round(b.right)}`);
  }
  return out;
}
