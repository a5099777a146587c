// What the page says to a newcomer, in a browser against the real app, core and relay: the
// first steps while there is no server, the core's error paths in German, import, export and
// forget, and a boost that cannot switch.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { hasEnglish } from '../js/format.js';
import { Rig, bin, defaultMacState, freePort, setMacState } from './rig.js';

const links = [
  { name: 'wifi', mbit: 40, rtt: 20 },
  { name: 'dsl', mbit: 20, rtt: 40 },
];

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const visible = (page, sel) => page.$eval(sel, (e) => e.getClientRects().length > 0);

// A join code of a fresh relay configuration at 127.0.0.1:port (the relay is not started:
// its key and certificate are new to anyone who runs at that port).
function joinCodeFor(rig, port) {
  const dir = path.join(rig.work, `code-${port}`);
  const init = spawnSync(path.join(bin, 'lumacord-server'),
    ['-init', dir, '-host', '127.0.0.1', '-port', String(port)], { encoding: 'utf8' });
  if (init.status !== 0) throw new Error(`lumacord-server -init: ${init.stderr}`);
  fs.rmSync(dir, { recursive: true, force: true });
  return init.stdout.trim();
}

async function importCode(page, code) {
  await page.$eval('#join-code', (e) => { e.value = ''; });
  await page.$eval('#import-msg', (e) => { e.textContent = ''; e.className = 'msg'; });
  await page.type('#join-code', code);
  await page.click('#import');
  await page.waitForFunction(() => /\b(ok|bad)\b/.test(document.querySelector('#import-msg').className), { timeout: 30_000 });
  return { ok: await page.$eval('#import-msg', (e) => e.classList.contains('ok')), msg: await text(page, '#import-msg') };
}

// Resolves after the page has received n more "stats" events (one a second from the core).
const statsEvents = (page, n) => page.evaluate((n) => new Promise((resolve) => {
  let seen = 0;
  const es = new EventSource('/events');
  es.onmessage = (m) => {
    if (JSON.parse(m.data).ev === 'stats' && ++seen === n) { es.close(); resolve(); }
  };
}), n);

describe('the page\'s messages', { timeout: 300_000 }, () => {
  let rig;
  let page;

  before(async () => {
    rig = await new Rig({ links }).start();
    page = await rig.newPage();
    page.on('dialog', (d) => d.accept());
    await page.goto(rig.url);
    await page.waitForFunction(() => document.querySelectorAll('#links tbody tr').length === 2);
  });
  after(async () => {
    await rig?.stop();
    if (page) assert.deepEqual(page.problems, []);
  });

  test('without a server the first steps show and no link claims bonding', { timeout: 30_000 }, async () => {
    await page.waitForSelector('#first-start', { visible: true });
    assert.match(await text(page, '#first-start'), /Server einrichten.*Boost einschalten/s);
    const states = await page.$$eval('#links .state', (s) => s.map((e) => e.textContent));
    assert.ok(states.every((s) => s !== 'gebündelt'), JSON.stringify(states));
    assert.match(await text(page, '#streams'), /^\d+ Verbindung(en)?$/);
  });

  test('a speed test without a server ends as a failure with its reason, not as a result', { timeout: 200_000 }, async () => {
    // An automatic test may be running: the click counts once a test of our own has started.
    for (let manual = false; !manual;) {
      await page.waitForFunction(() => !document.querySelector('#speed-start').disabled, { timeout: 90_000 });
      await page.click('#speed-start');
      await page.waitForFunction(() => /startet|Ping|Download|Upload/.test(document.querySelector('#speed-phase').textContent), { timeout: 30_000 });
      manual = await page.$eval('#speed-phase', (e) => !e.textContent.startsWith('automatisch'));
      await page.waitForFunction(() => /^(automatisch: )?(fertig|fehlgeschlagen)$/.test(document.querySelector('#speed-phase').textContent), { timeout: 90_000 });
    }
    assert.equal(await text(page, '#speed-phase'), 'fehlgeschlagen');
    const why = await text(page, '#speed-msg');
    assert.ok(why.length > 10 && !hasEnglish(why), why);
    assert.equal(await page.$eval('#speed-result', (e) => e.hidden), true);
  });

  test('the core\'s error paths reach the page in German', { timeout: 120_000 }, async () => {
    const cases = [
      ['not a code', 'lumacord-kein-code', /Beitrittscode/],
      ['nobody at the address', joinCodeFor(rig, await freePort()), /^Der Server antwortet nicht/],
      ['another relay\'s key and certificate', joinCodeFor(rig, rig.relayPort), /./],
    ];
    for (const [what, code, want] of cases) {
      const { ok, msg } = await importCode(page, code);
      assert.equal(ok, false, `${what}: ${msg}`);
      assert.match(msg, want, what);
      assert.ok(!hasEnglish(msg), `${what}: English in "${msg}"`);
      assert.doesNotMatch(msg, /Boost-Code/, what);
    }
    // Offers from Hetzner, whose address is closed here.
    await page.type('#hz-token', 'token-for-a-closed-port');
    await page.click('#quote');
    await page.waitForFunction(() => document.querySelector('#quote-msg').classList.contains('bad'), { timeout: 60_000 });
    const quote = await text(page, '#quote-msg');
    assert.ok(quote.length > 5 && !hasEnglish(quote), `quote: "${quote}"`);
  });

  test('import says so, the code exports, and forgetting the server clears it', { timeout: 60_000 }, async () => {
    const { ok, msg } = await importCode(page, rig.joinCode);
    assert.ok(ok, msg);
    assert.match(msg, /^Beitrittscode übernommen/);
    await page.waitForSelector('#first-start', { hidden: true });
    await page.click('#export');
    await page.waitForFunction(() => document.querySelector('#export-code').value.length > 20);
    await page.click('#forget');
    await page.waitForFunction(() => document.querySelector('#server-host').textContent === 'keiner');
    assert.equal(await page.$eval('#export-code', (e) => e.value), '');
    await page.waitForSelector('#first-start', { visible: true });
    assert.ok((await importCode(page, rig.joinCode)).ok);
  });

  test('a boost that cannot switch keeps its reason and the PAC address until it is on', { timeout: 90_000 }, async () => {
    // Bonding, then the boost off: the tunnels stay, and the links say so, not "gebündelt".
    await page.click('label:has(#boost)');
    await page.waitForFunction(() => document.querySelector('#top').dataset.boost === 'true');
    await page.click('input[name=mode][value=bond]');
    await page.waitForFunction(() => [...document.querySelectorAll('#links .state')].some((e) => e.textContent === 'gebündelt'), { timeout: 30_000 });
    await page.click('label:has(#boost)');
    await page.waitForFunction(() => document.querySelector('#top').dataset.boost === 'false');
    await page.waitForFunction(() => [...document.querySelectorAll('#links .state')].some((e) => e.textContent === 'Tunnel bereit'), { timeout: 30_000 });
    assert.equal(await text(page, '#bonded-label'), 'über Tunnel');
    setMacState({ ...defaultMacState, admin_prompt: 'cancel' });
    await page.click('label:has(#boost)');
    await page.waitForSelector('#boost-problem', { visible: true });
    assert.equal(await text(page, '#status'), 'Boost konnte nicht eingeschaltet werden.');
    const why = await text(page, '#boost-problem-text');
    assert.ok(why.length > 10 && !hasEnglish(why), why);
    const pac = await text(page, '#pac-address');
    assert.match(pac, /^http:\/\/127\.0\.0\.1:\d+\/proxy\.pac/);
    await rig.browser.defaultBrowserContext().overridePermissions(rig.origin, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
    await page.bringToFront();
    await page.click('#pac-copy');
    await page.waitForFunction(() => /kopiert|Kopieren/.test(document.querySelector('#toasts').textContent));
    assert.match(await text(page, '#toasts'), /Adresse kopiert/);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), pac);
    // Long after a notice would have gone (one statistics event a second), it is still there.
    await statsEvents(page, 10);
    assert.ok(await visible(page, '#boost-problem'));
    const states = await page.$$eval('#links .state', (s) => s.map((e) => e.textContent));
    assert.ok(states.every((s) => s !== 'gebündelt'), JSON.stringify(states));
    // The core keeps the failure in its state: a reload shows it again, with the address.
    await page.reload();
    await page.waitForSelector('#boost-problem', { visible: true });
    assert.equal(await text(page, '#pac-address'), pac);
    // Resolved: the switch works now.
    setMacState({ ...defaultMacState, admin_prompt: 'allow' });
    await page.click('label:has(#boost)');
    await page.waitForFunction(() => document.querySelector('#top').dataset.boost === 'true');
    await page.waitForSelector('#boost-problem', { hidden: true });
    assert.doesNotMatch(await text(page, '#status'), /nicht eingeschaltet/);
  });
});
