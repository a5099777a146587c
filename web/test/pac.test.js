// The PAC file's answers for the rules per host, as a real browser follows them: Chromium
// takes the core's PAC file (--proxy-pac-url) and loads pages from origins in this namespace.
// A host whose first matching rule is "direct" must reach its origin without the proxy; every
// other host comes through the core, which in test mode dials each of them over its test
// link, whose server answers "link a". The origin tells the two apart as well: Chromium asks
// it for a kept-alive connection, the core's forwarding always for "Connection: close".
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { bin, chromium, defaultMacState, freePort, requireIsolation, setMacState, waitMs } from './rig.js';

// Addresses on this namespace's loopback besides 127.0.0.1, so that IPv4 rules meet hosts
// that are neither loopback nor private (the PAC file sends those direct anyway).
const ruleNet = '198.51.100.7';
const otherNet = '198.51.101.7';

const rules = [
  { host: '*.cdn.direct.test', way: 'bond' }, // comes first: its hosts go to the proxy
  { host: 'Direct.TEST', way: 'direct' },
  { host: '198.51.100.0/24', way: 'direct' },
  { host: 'linked.test', way: 'link:a' },
  { host: '2001:db8::/32', way: 'direct' }, // left to the core's own check
];

function server(answer, seen) {
  const s = http.createServer((req, res) => {
    seen?.push({ host: req.headers.host, connection: req.headers.connection });
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Cache-Control': 'no-store', Connection: 'close' });
    res.end(answer);
  });
  return s;
}

function listen(s, port, host) {
  return new Promise((resolve) => s.listen(port, host, resolve));
}

describe('the PAC file in Chromium', { timeout: 120_000 }, () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumacord-pac-'));
  const seen = []; // requests the origin got
  let origin;
  let link;
  let core;
  let events = [];
  let browser;
  let originPort;

  function waitEvent(pred, what) {
    return new Promise((resolve, reject) => {
      const started = Date.now();
      const look = () => {
        const e = events.find(pred);
        if (e) return resolve(e);
        if (Date.now() - started > waitMs) return reject(new Error(`no ${what} event`));
        setTimeout(look, 20);
      };
      look();
    });
  }

  before(async () => {
    requireIsolation();
    for (const a of [ruleNet, otherNet]) execFileSync('ip', ['addr', 'add', `${a}/32`, 'dev', 'lo']);
    setMacState(defaultMacState);
    originPort = await freePort();
    origin = server('origin', seen);
    await listen(origin, originPort, '0.0.0.0');
    const linkPort = await freePort();
    link = server('link a');
    await listen(link, linkPort, '127.0.0.1');

    const dir = path.join(work, 'core');
    fs.mkdirSync(dir, { mode: 0o700 });
    fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ boost: true, rules }));
    const corePort = await freePort();
    core = spawn(path.join(bin, 'lumacord-core'),
      ['-dir', dir, '-port', String(corePort), '-test-links', 'a=127.0.0.1:9',
        '-test-direct', `a=127.0.0.1:${linkPort}`],
      {
        stdio: ['pipe', 'pipe', 'inherit'],
        env: {
          ...process.env, LUMACORD_PLATFORM: 'macos', HOME: work,
          LUMACORD_HETZNER_API: 'https://127.0.0.1:1/v1', LUMACORD_SPEEDTEST_URL: 'https://127.0.0.1:1',
          LUMACORD_RELAY_DOWNLOAD_URL: 'https://127.0.0.1:1/relay', LUMACORD_PROBE_TARGET: '127.0.0.1:1',
        },
      });
    readline.createInterface({ input: core.stdout }).on('line', (l) => events.push(JSON.parse(l)));
    const state = await waitEvent((e) => e.ev === 'state', 'state');
    assert.equal(state.boost, true);
    assert.deepEqual(state.rules, rules);

    browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      args: ['--no-sandbox', `--proxy-pac-url=http://127.0.0.1:${state.port}/proxy.pac`,
        '--host-resolver-rules=MAP *.test 127.0.0.1'],
    });
  });

  after(async () => {
    await browser?.close().catch(() => {});
    if (core && core.exitCode === null) {
      core.stdin.end();
      await new Promise((r) => { core.on('exit', r); setTimeout(r, waitMs); });
    }
    origin?.close();
    link?.close();
    for (const a of [ruleNet, otherNet]) {
      try { execFileSync('ip', ['addr', 'del', `${a}/32`, 'dev', 'lo']); } catch { /* gone */ }
    }
    fs.rmSync(work, { recursive: true, force: true });
  });

  // The page's text and the origin's record of the request, if the origin got it.
  async function load(host, p) {
    const page = await browser.newPage();
    try {
      const url = `http://${host}:${originPort}${p}`;
      const res = await page.goto(url, { timeout: waitMs });
      const text = await res.text();
      return { text, request: seen.find((r) => r.host === `${host}:${originPort}`) };
    } finally {
      await page.close();
    }
  }

  test('hosts with a direct rule never come to the proxy; the others do', { timeout: 60_000 }, async () => {
    const cases = [
      ['direct.test', 'origin'],
      ['www.direct.test', 'origin'],
      ['a.cdn.direct.test', 'link a'], // the bond rule matches first
      ['cdn.direct.test', 'origin'], // only below it
      ['notdirect.test', 'link a'],
      ['linked.test', 'link a'],
      [ruleNet, 'origin'], // isInNet
      [otherNet, 'link a'],
    ];
    for (const [host, want] of cases) {
      seen.length = 0;
      const got = await load(host, `/${host}`);
      assert.equal(got.text, want, host);
      if (want === 'origin') {
        // Chromium's own connection, not the core's forwarding.
        assert.equal(got.request?.connection, 'keep-alive', host);
      }
    }
  });

  test('a rule change reaches a browser that holds the older PAC file', { timeout: 60_000 }, async () => {
    // otherNet gets a direct rule. Chromium keeps the PAC file it fetched at start, which
    // still sends the host to the proxy; the core follows the rule and dials it directly.
    events = [];
    core.stdin.write(`${JSON.stringify({ cmd: 'rules', rules: [{ host: otherNet, way: 'direct' }, ...rules] })}\n`);
    const answer = await waitEvent((e) => e.ev === 'rules', 'rules');
    assert.deepEqual(answer, { ev: 'rules', ok: true });
    seen.length = 0;
    const got = await load(otherNet, '/after-change');
    assert.equal(got.text, 'origin');
  });
});
