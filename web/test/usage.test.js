// The page's figures for roles and usage: German byte counts, caps typed in GB and sent in MB,
// and when a link counts as at 80 % or at its cap (as the core decides it).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bytes, capText, parseCapGb, statusNote, usageOf } from '../js/roles.js';
import { badRulePosition } from '../js/rules.js';

test('byte counts keep three digits in the unit that fits, with German commas', () => {
  const cases = [
    [0, '0 Byte'], [999, '999 Byte'], [1000, '1 kB'], [12_345, '12,3 kB'], [999_700, '1 MB'],
    [1_050_000, '1,05 MB'], [123_456_789, '123 MB'], [4_000_000_000, '4 GB'], [1.5e12, '1,5 TB'],
  ];
  for (const [n, want] of cases) assert.equal(bytes(n), want, String(n));
  // Within 0,5 % of the count for every size.
  for (let n = 1000; n < 1e12; n *= 1.37) {
    const [v, unit] = bytes(n).split(' ');
    const back = Number(v.replace(/\./g, '').replace(',', '.')) * { kB: 1e3, MB: 1e6, GB: 1e9 }[unit];
    assert.ok(Math.abs(back - n) / n <= 0.005, `${n}: ${bytes(n)}`);
  }
});

test('a cap typed in GB becomes whole MB; what is no number is said in German', () => {
  const cases = [
    ['2,5', 2500], ['20', 20000], ['0,002', 2], [' 1.000 ', 1_000_000], ['1.000,5', 1_000_500],
    [',5', 500], ['5 GB', 5000], ['0,0001', 0],
  ];
  for (const [t, mb] of cases) assert.deepEqual(parseCapGb(t), { mb }, t);
  for (const t of ['', 'viel', '2.5', '1,2,3', '-1', '1e3', '12.34']) {
    assert.equal(parseCapGb(t).error, 'Bitte die Obergrenze als Zahl in GB eingeben, etwa 2,5.', t);
  }
  assert.equal(capText(2500), '2,5 GB');
  assert.equal(capText(2), '0,002 GB');
});

test('a metered link is at 80 % and at its cap by the core\'s figures', () => {
  const state = { roles: { lte: { role: 'metered', cap_mb: 10 }, dsl: { role: 'backup' } } };
  const cases = [
    ['below 80 %', 'lte', 7_999_999, ''],
    ['at 80 %', 'lte', 8_000_000, 'warn'],
    ['just below the cap', 'lte', 9_999_999, 'warn'],
    ['at the cap', 'lte', 10_000_000, 'full'],
    ['a reserve has no cap', 'dsl', 1e12, ''],
    ['a link without a role', 'wifi', 1e12, ''],
  ];
  for (const [what, name, used, level] of cases) {
    assert.equal(usageOf({ name, month_bytes: used, role: 'normal' }, state).level, level, what);
  }
  const stats = { links: [{ name: 'lte', label: 'LTE', month_bytes: 10e6 }, { name: 'wifi', label: 'WLAN', month_bytes: 1 }] };
  assert.equal(statusNote(state, stats), 'LTE: Obergrenze erreicht, nur noch Reserve.');
  assert.equal(statusNote({ roles: {} }, stats), '');
});

test('the bad rule is found by the position the core names', () => {
  const cases = [
    ['Regel 2 („a b“): Das Muster enthält Leerzeichen', 3, 1],
    ['Regel 12 („x“): Unbekannter Weg', 12, 11],
    ['Regel 4 („x“): …', 3, -1],
    ['Höchstens 200 Regeln sind erlaubt, nicht 201', 201, -1],
    ['', 1, -1],
  ];
  for (const [error, count, want] of cases) assert.equal(badRulePosition(error, count), want, error);
});
