// The live chart: every link's download (solid) and upload (dashed) rate and the bonded
// totals over the last two minutes, drawn by uPlot.
import uPlot from '/vendor/uPlot.esm.js';
import { axisNumber, mbps } from './format.js';

const palette = ['#2463eb', '#e07b00', '#18864b', '#b03a8c', '#8a6d00', '#5d5fd6', '#0e8a8a', '#c0362c'];
const bondedColor = '#1d2330';
const clock = new Intl.DateTimeFormat('de-DE', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
// The axes' font, and the least room between the centres of two time labels: a label's
// width in that font and a gap, so neighbours never touch.
export const axisFont = '12px system-ui, sans-serif';
const timeLabelSpacePx = (() => {
  const ctx = document.createElement('canvas').getContext('2d');
  ctx.font = axisFont;
  return Math.ceil(ctx.measureText('00:00:00').width) + 14;
})();
// Steps of the time axis in seconds. The labels show whole seconds, so no step is shorter:
// two ticks can never carry the same label.
const timeSteps = [1, 2, 5, 10, 15, 20, 30, 40, 60, 90, 120, 300, 600, 900, 1800, 3600, 7200];
// The time axis spans at least this much, so a young history (one sample, or a few) still
// has a range to lay whole-second ticks on.
const minSpanSeconds = 30;

export class RateChart {
  constructor(container) {
    this.container = container;
    this.plot = null;
    this.keys = [];
    this.colors = new Map(); // link name -> colour, kept while the page lives
    window.addEventListener('resize', () => this.plot && this.plot.setSize(this.size()));
  }

  size() {
    const width = Math.max(280, this.container.clientWidth);
    return { width, height: width < 500 ? 200 : 260 };
  }

  colorOf(name) {
    if (!this.colors.has(name)) this.colors.set(name, palette[this.colors.size % palette.length]);
    return this.colors.get(name);
  }

  // history: a RateHistory with keys "down:NAME", "up:NAME", "bonded:down", "bonded:up";
  // labels: link name -> label.
  update(history, labels) {
    const keys = history.keys().sort(orderKeys);
    if (keys.join('|') !== this.keys.join('|')) this.rebuild(keys, labels);
    const data = [history.times, ...keys.map((k) => history.values(k))];
    this.plot.setData(data);
  }

  rebuild(keys, labels) {
    if (this.plot) this.plot.destroy();
    this.keys = keys;
    const series = [{}];
    const described = [];
    for (const key of keys) {
      const [dir, name] = key.split(':');
      const bonded = dir === 'bonded';
      const color = bonded ? bondedColor : this.colorOf(name);
      const label = bonded ? `gebündelt ${name === 'down' ? '↓' : '↑'}` : `${labels.get(name) || name} ${dir === 'down' ? '↓' : '↑'}`;
      const up = bonded ? name === 'up' : dir === 'up';
      series.push({
        label,
        stroke: color,
        width: bonded ? 2.5 : 2,
        dash: up ? [6, 4] : undefined,
        points: { show: false },
        spanGaps: false,
        value: (u, v) => (v == null ? '–' : mbps(v)),
      });
      described.push({ key, color, label });
    }
    this.container.dataset.series = JSON.stringify(described);
    const opts = {
      ...this.size(),
      series,
      scales: {
        x: { time: true, range: (u) => timeRange(u.data[0]) },
        y: { range: (u, min, max) => [0, Math.max(1, max * 1.1)] },
      },
      axes: [
        {
          font: axisFont,
          space: timeLabelSpacePx,
          incrs: timeSteps,
          values: (u, splits) => splits.map((t) => clock.format(new Date(t * 1000))),
        },
        {
          label: 'Mbit/s', size: this.size().width < 500 ? 50 : 60, font: axisFont,
          values: (u, splits) => splits.map(axisNumber),
        },
      ],
      legend: { live: false },
      cursor: { show: false },
    };
    this.plot = new uPlot(opts, [[], ...keys.map(() => [])], this.container);
  }
}

// The shown span of time: the history's, widened to the left to at least minSpanSeconds.
// Taken from the samples themselves: for a single sample uPlot offers a whole day.
function timeRange(times) {
  const last = times && times.length ? times[times.length - 1] : Date.now() / 1000;
  const first = times && times.length ? times[0] : last;
  return [Math.min(first, last - minSpanSeconds), last];
}

// Links first (download before upload of the same link), the bonded totals last.
function orderKeys(a, b) {
  const rank = (k) => (k.startsWith('bonded:') ? 1 : 0);
  if (rank(a) !== rank(b)) return rank(a) - rank(b);
  const [da, na] = a.split(':');
  const [db, nb] = b.split(':');
  if (na !== nb) return na < nb ? -1 : 1;
  return da === db ? 0 : da === 'down' ? -1 : 1;
}
