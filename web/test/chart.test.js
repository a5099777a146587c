// The chart's axes at phone and laptop width, for every length its history goes through:
// time labels that are unique and never run together, numbers with German decimal commas.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Rig } from './rig.js';

const widths = [375, 1280];
// Histories of one sample (a fresh page) up to the full two minutes, at the lengths where
// the time step changes and a little after them.
const lengths = [1, 2, 3, 5, 8, 12, 20, 21, 30, 45, 60, 90, 100, 101, 119, 120];

describe('the chart\'s axes', { timeout: 200_000 }, () => {
  let rig;
  before(async () => { rig = await new Rig().start(); });
  after(async () => { await rig?.stop(); });

  for (const width of widths) {
    test(`time labels are unique and apart at ${width} px`, { timeout: 60_000 }, async () => {
      const page = await rig.newPage({ width, height: 900, mobile: width < 500 });
      await page.goto(rig.url);
      const results = await page.evaluate(drawAll, lengths);
      for (const r of results) {
        const where = `${r.length} samples at ${width} px: ${JSON.stringify(r.labels)}`;
        assert.ok(r.labels.length >= 2, `too few labels, ${where}`);
        assert.equal(new Set(r.labels.map((l) => l.text)).size, r.labels.length, `repeated label, ${where}`);
        for (let i = 1; i < r.labels.length; i++) {
          const a = r.labels[i - 1];
          const b = r.labels[i];
          assert.ok(a.right + 4 <= b.left, `labels run together, ${where}`);
        }
        for (const t of r.yLabels) assert.doesNotMatch(t, /\./, `y label "${t}" with a decimal point`);
      }
      assert.deepEqual(page.problems, []);
      await page.close();
    });
  }
});

// In the page: draws a history of each length with the page's own chart in the links card
// (the width the real chart gets) and returns the x labels as drawn, with their extents in
// CSS pixels, and the y labels.
async function drawAll(lengths) {
  const { RateChart, axisFont } = await import('/js/chart.js');
  const { RateHistory } = await import('/js/history.js');
  const measure = document.createElement('canvas').getContext('2d');
  measure.font = axisFont;
  const out = [];
  for (const length of lengths) {
    const box = document.createElement('div');
    document.querySelector('#links-section').append(box);
    const chart = new RateChart(box);
    const h = new RateHistory(120);
    // Samples a second apart at a fractional start, as Date.now() gives them; the
    // rates are small so the y axis needs fractions.
    const t0 = 1_700_000_000.37;
    for (let i = 0; i < length; i++) {
      h.push(t0 + i, new Map([['down:a', 0.1 + (i % 3) * 0.05], ['bonded:down', 0.2]]));
    }
    chart.update(h, new Map([['a', 'a']]));
    // uPlot draws in a microtask: every one has run before the next task.
    await new Promise((r) => setTimeout(r, 0));
    const u = chart.plot;
    const x = u.axes[0];
    const labels = (x._splits || []).map((s, i) => {
      const text = x._values[i];
      const w = measure.measureText(text).width;
      const pos = u.valToPos(s, 'x');
      return { text, left: pos - w / 2, right: pos + w / 2 };
    }).filter((l) => l.text != null);
    out.push({ length, labels, yLabels: (u.axes[1]._values || []).map(String) });
    chart.plot.destroy();
    box.remove();
  }
  return out;
}
