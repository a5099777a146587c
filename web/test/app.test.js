// The page in a real browser against the real app, core, relay and link emulator.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Rig, macState, request, runSpeedTest } from './rig.js';

const links = [
  { name: 'wifi', mbit: 40, rtt: 20 },
  { name: 'dsl', mbit: 20, rtt: 40 },
  { name: 'lte', mbit: 10, rtt: 60 },
];

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);

// Waits until check() holds (checked every 50 ms, at most 10 s).
async function waitFor(check, what) {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await sleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe('the app in a browser', { timeout: 400_000 }, () => {
  let rig;
  let page;

  before(async () => {
    rig = await new Rig({ links }).start();
    page = await rig.newPage();
  });
  after(async () => {
    await rig?.stop();
    // No script error and no violation of the Content-Security-Policy on any page.
    if (page) assert.deepEqual(page.problems, []);
  });

  test('the page loads only with the printed address, once', { timeout: 60_000 }, async () => {
    const without = await page.goto(rig.origin + '/');
    assert.equal(without.status(), 403);
    assert.match(await page.$eval('body', (e) => e.textContent), /Diese Adresse gilt nicht/);
    const wrong = await page.goto(`${rig.origin}/?token=${'0'.repeat(32)}`);
    assert.equal(wrong.status(), 403);
    const res = await page.goto(rig.url);
    assert.equal(res.status(), 200);
    // The one-time code left the address bar for a cookie only the app's requests carry.
    assert.equal(page.url(), rig.origin + '/');
    const cookies = await page.cookies();
    const c = cookies.find((k) => k.name === 'lumacord_token');
    assert.ok(c && c.httpOnly && c.sameSite === 'Strict', JSON.stringify(cookies));
    assert.equal(await page.evaluate(() => document.cookie), '');
    // The session's secret is not the code, and it is in no process's arguments (the app's,
    // the core's, the browser's).
    const secret = c.value;
    assert.match(secret, /^[0-9a-f]{32}$/);
    assert.ok(!rig.url.includes(secret));
    for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
      let cmdline = '';
      try { cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { continue; }
      assert.ok(!cmdline.includes(secret), `the session's secret is in the arguments of pid ${pid}`);
    }

    // Another browser (no session) cannot use the address again: a German page says why.
    const other = await rig.browser.createBrowserContext();
    try {
      const stranger = await other.newPage();
      const again = await stranger.goto(rig.url);
      assert.equal(again.status(), 403);
      assert.match(await stranger.$eval('body', (e) => e.textContent), /schon benutzt/);
      // Starting lumacord once more opens the running app: a fresh address, good once.
      const second = await rig.secondStart();
      assert.equal(second.status, 0, second.stderr);
      assert.match(second.first, new RegExp(`^Lumacord: http://127\\.0\\.0\\.1:${rig.port}/\\?token=[0-9a-f]{32}$`));
      assert.notEqual(second.url, rig.url);
      const fresh = await stranger.goto(second.url);
      assert.equal(fresh.status(), 200);
      assert.equal(stranger.url(), rig.origin + '/');
      await stranger.waitForFunction(() => document.querySelectorAll('#links tbody tr').length === 3);
    } finally {
      await other.close();
    }
    await page.waitForFunction(() => document.querySelectorAll('#links tbody tr').length === 3);
    assert.deepEqual(await page.$$eval('#links tbody tr .label', (l) => l.map((e) => e.textContent)).then((a) => a.sort()), ['dsl', 'lte', 'wifi']);
  });

  test('a bad join code shows the core\'s error and the relay\'s own code imports', { timeout: 60_000 }, async () => {
    await page.type('#join-code', 'lumacord-kein-code');
    await page.click('#import');
    await page.waitForFunction(() => document.querySelector('#import-msg').classList.contains('bad'));
    const bad = await text(page, '#import-msg');
    assert.ok(bad.length > 5 && !bad.includes('Prüfe'), bad);
    assert.match(bad, /Beitrittscode/);
    await page.$eval('#join-code', (e) => { e.value = ''; });
    await page.type('#join-code', rig.joinCode);
    await page.click('#import');
    await page.waitForFunction(() => document.querySelector('#import-msg').classList.contains('ok'));
    assert.match(await text(page, '#import-msg'), /^Beitrittscode übernommen/);
    await page.waitForFunction(() => document.querySelector('#server-host').textContent === '127.0.0.1');
  });

  test('boost and mode changes reach the core and come back as state', { timeout: 60_000 }, async () => {
    await page.click('label:has(#boost)');
    await page.waitForFunction(() => document.querySelector('#top').dataset.boost === 'true');
    // The simulated Mac's proxy is on: the command really reached the core.
    assert.equal(macState().services[0].proxy_enabled, true);
    await page.click('input[name=mode][value=bond]');
    await page.waitForFunction(() => document.querySelector('#mode').dataset.pmode === 'bond');
    // Bonding shows as soon as the first tunnels are up; the last link's may follow later on a
    // busy machine, so the test waits for the full count rather than reading the first text.
    await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Bündeln aktiv'), { timeout: 30_000 });
    await page.waitForFunction(() => /Bündeln aktiv: 6 Tunnel über 3 von 3 Leitungen/.test(document.querySelector('#status').textContent), { timeout: 30_000 });
  });

  test('the main line is chosen in the page and kept by the core', { timeout: 60_000 }, async () => {
    const saved = () => {
      const cfg = JSON.parse(fs.readFileSync(path.join(rig.work, 'core', 'config.json'), 'utf8'));
      return cfg.primary || '';
    };
    // The selector lists the links by their labels once the statistics name them.
    await page.waitForFunction(() => document.querySelectorAll('#primary option').length === 4, { timeout: 30_000 });
    for (const want of ['dsl', '']) {
      await page.select('#primary', want);
      await waitFor(() => saved() === want, `config.json primary "${want}"`);
      assert.equal(await page.$eval('#primary', (e) => e.value), want);
    }
  });

  test('a speed test shows progress and its result, and the chart draws every link', { timeout: 120_000 }, async () => {
    await runSpeedTest(page, {
      onProgress: async () => {
        await page.waitForFunction(() => document.querySelector('#speed-bar').value > 0.1 && /Mbit\/s/.test(document.querySelector('#speed-mbps').textContent), { timeout: 30_000 });
        // While data flows, every link's download line stands out in its own colour.
        await page.waitForFunction(countLines, { timeout: 30_000, polling: 500 }, links.length);
      },
    });
    assert.equal(await page.$eval('#speed-result', (e) => e.hidden), false);
    const rows = await page.$$eval('#speed-result tbody tr', (r) => r.map((e) => e.cells[0].textContent).sort());
    assert.deepEqual(rows, ['dsl', 'lte', 'wifi']);
    assert.match(await text(page, '#speed-down'), /^\d+,\d Mbit\/s$/);
    assert.match(await text(page, '#speed-at'), /^Letzter Test: .*, gebündelt$/);
  });

  test('a reload reconnects and gets the latest state replayed', { timeout: 60_000 }, async () => {
    const before = await text(page, '#speed-down');
    await page.reload();
    // Replayed at once, not after the next change: server, mode, last result, links.
    await page.waitForFunction(() => document.querySelector('#server-host').textContent === '127.0.0.1');
    await page.waitForFunction(() => document.querySelector('#mode').dataset.pmode === 'bond');
    await page.waitForFunction((t) => document.querySelector('#speed-down').textContent === t, {}, before);
    await page.waitForFunction(() => document.querySelectorAll('#links tbody tr').length === 3);
  });

  test('hostile requests are refused and reach no core', { timeout: 60_000 }, async () => {
    const mode = JSON.stringify({ cmd: 'mode', mode: 'main' });
    const json = { 'Content-Type': 'application/json', Origin: rig.origin };
    const cmdPath = '/api/command';
    const session = await rig.sessionCookie(page);
    json.Cookie = session;
    const cases = [
      ['no token', { method: 'POST', path: '/api/command', headers: { ...json, Cookie: null }, body: mode }, 403],
      ['the secret in the address', { method: 'POST', path: `/api/command?token=${session.split('=')[1]}`, headers: { ...json, Cookie: null }, body: mode }, 403],
      ['no token for the page', { path: '/' }, 403],
      ['wrong Host', { method: 'POST', path: cmdPath, headers: { ...json, Host: `rebind.example:${rig.port}` }, body: mode }, 403],
      ['cross-origin POST', { method: 'POST', path: cmdPath, headers: { ...json, Origin: 'http://evil.example' }, body: mode }, 403],
      ['POST without Origin', { method: 'POST', path: cmdPath, headers: { 'Content-Type': 'application/json', Cookie: session }, body: mode }, 403],
      ['unknown command', { method: 'POST', path: cmdPath, headers: json, body: '{"cmd":"mode ","mode":"main"}' }, 400],
      ['wrongly typed member', { method: 'POST', path: cmdPath, headers: json, body: '{"cmd":"mode","mode":["main"]}' }, 400],
      ['oversized body', { method: 'POST', path: cmdPath, headers: json, body: JSON.stringify({ cmd: 'mode', mode: 'main'.padEnd(70_000, ' ') }) }, 413],
    ];
    for (const [what, req, status] of cases) {
      const res = await request(rig, req);
      assert.equal(res.status, status, `${what}: ${res.text.slice(0, 200)}`);
    }
    // Each of them asked for main-link mode; none reached the core: two statistics ticks
    // later (every command is long handled by then) the page still shows bonded mode.
    const ticks = await page.evaluate(() => new Promise((resolve) => {
      let n = 0;
      const seen = [];
      const es = new EventSource('/events');
      es.onmessage = (m) => {
        const ev = JSON.parse(m.data);
        if (ev.ev === 'state') seen.push(ev.pmode);
        if (ev.ev === 'stats' && ++n === 3) { es.close(); resolve(seen); }
      };
    }));
    assert.ok(ticks.length >= 1 && ticks.every((m) => m === 'bond'), JSON.stringify(ticks));
  });

  test('a lost connection to the app is visible and the page recovers by itself', { timeout: 60_000 }, async () => {
    await page.waitForSelector('#conn', { hidden: true });
    process.kill(rig.app.pid, 'SIGSTOP'); // the app hangs: no event reaches the page
    try {
      await page.waitForSelector('#conn:not([hidden])', { timeout: 30_000 });
    } finally {
      process.kill(rig.app.pid, 'SIGCONT');
    }
    await page.waitForSelector('#conn', { hidden: true, timeout: 30_000 });
  });

  test('a core that ends is shown and starts again on request', { timeout: 60_000 }, async () => {
    process.kill(rig.corePid(), 'SIGKILL');
    await page.waitForSelector('#core-down:not([hidden])');
    // Its reason in German, and the live figures greyed out as stale.
    assert.equal(await text(page, '#status'), 'Der Kern wurde hart abgebrochen (etwa vom System bei Speichermangel oder von Hand) (Signal 9).');
    assert.equal(await text(page, '#core-down-text'), await text(page, '#status'));
    assert.equal(await page.$eval('#links-section', (e) => getComputedStyle(e).opacity < 1), true);
    await page.click('#restart-core');
    await page.waitForSelector('#core-down', { hidden: true });
    assert.equal(await page.$eval('#links-section', (e) => getComputedStyle(e).opacity), '1');
    await page.waitForFunction(() => document.querySelector('#server-host').textContent === '127.0.0.1');
  });

  test('a page of an app that was started again says how to open it', { timeout: 90_000 }, async () => {
    await page.waitForSelector('#conn', { hidden: true });
    await rig.restartApp();
    // The new app answers but does not know the old session: the page says what helps.
    await page.waitForFunction(() => !document.querySelector('#conn').hidden && /neu gestartet/.test(document.querySelector('#conn').textContent), { timeout: 30_000 });
    assert.match(await text(page, '#conn'), /^Die App wurde neu gestartet: .*lumacord noch einmal starten/);
    // The new app's address opens it again.
    await page.goto(rig.url);
    await page.waitForSelector('#conn', { hidden: true, timeout: 30_000 });
    await page.waitForFunction(() => document.querySelectorAll('#links tbody tr').length === 3);
  });
});

// In the page: whether each of the first n links' download colours covers some pixels of
// the chart's canvas (one line per link, drawn apart while their rates differ).
function countLines(n) {
  const chart = document.querySelector('#chart');
  const canvas = chart.querySelector('canvas');
  if (!canvas || !chart.dataset.series) return false;
  const series = JSON.parse(chart.dataset.series).filter((s) => s.key.startsWith('down:'));
  if (series.length < n) return false;
  const ctx = canvas.getContext('2d');
  const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
  const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return series.every((s) => {
    const [r, g, b] = rgb(s.color);
    let hits = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] > 200 && Math.abs(data[i] - r) < 12 && Math.abs(data[i + 1] - g) < 12 && Math.abs(data[i + 2] - b) < 12) hits++;
    }
    return hits > 30;
  });
}
