// The page's rate history stays bounded however long the page is open.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { RateHistory } from '../js/history.js';

test('the history keeps the last samples only and aligns every series', () => {
  const h = new RateHistory(120);
  for (let t = 0; t < 1000; t++) {
    const v = new Map([['down:a', t]]);
    if (t >= 500 && t < 950) v.set('down:b', t * 2); // a link that comes and goes
    h.push(t, v);
  }
  assert.equal(h.length, 120);
  assert.equal(h.times[0], 880);
  assert.deepEqual(h.values('down:a'), h.times);
  const b = h.values('down:b');
  assert.equal(b.length, 120);
  assert.equal(b[0], 1760);
  assert.equal(b[69], 1898);
  assert.equal(b[70], null); // gone since t = 950
});

test('a series that only holds gaps is dropped', () => {
  const h = new RateHistory(3);
  h.push(0, new Map([['down:old', 1], ['down:a', 1]]));
  for (let t = 1; t <= 3; t++) h.push(t, new Map([['down:a', 1]]));
  assert.deepEqual(h.keys(), ['down:a']);
  // A link seen late is filled with gaps before its first sample.
  h.push(4, new Map([['down:a', 1], ['down:new', 5]]));
  assert.deepEqual(h.values('down:new'), [null, null, 5]);
});
