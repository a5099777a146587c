// The page's test rig: the real relay, the link emulator and the app (which starts the real
// core in test mode) inside the network and mount namespace that web/test/run made, and
// Chromium driven by puppeteer-core. Nothing here may run outside that namespace.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
export const bin = process.env.LUMACORD_BIN || path.join(root, 'build/release/bin');
export const chromium = process.env.LUMACORD_CHROMIUM || '/usr/lib/chromium/chromium';
// Further arguments for the relay, such as "-allow-dest 127.0.0.0/8", separated by spaces.
const relayArgs = (process.env.LUMACORD_TEST_RELAY_ARGS || '').split(' ').filter(Boolean);

// Every outside endpoint of the core points at a closed port on loopback.
const closedEndpoints = {
  LUMACORD_HETZNER_API: 'https://127.0.0.1:1/v1',
  LUMACORD_SPEEDTEST_URL: 'https://127.0.0.1:1',
  LUMACORD_RELAY_DOWNLOAD_URL: 'https://127.0.0.1:1/relay',
  LUMACORD_PROBE_TARGET: '127.0.0.1:1',
};

// Waits are generous: the machines that run these tests are shared and at times slow.
export const waitMs = 20_000;

// Throws unless this process runs where nothing can leave the machine: a network namespace
// without any route of the main table (web/test/run makes one) on the simulated Mac.
export function requireIsolation() {
  const routes = fs.readFileSync('/proc/net/route', 'utf8').trim().split('\n').slice(1);
  const v6 = fs.readFileSync('/proc/net/ipv6_route', 'utf8').split('\n')
    .filter((l) => l && !l.trim().endsWith('lo'));
  if (routes.length > 0 || v6.length > 0 || !process.env.LUMACORD_SIMMAC_STATE) {
    throw new Error('the browser tests run only inside their own namespace: use web/test/run');
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Resolves with the first line of `stream` that satisfies pred, or rejects after `ms`.
function lineMatching(stream, pred, ms, what) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: stream });
    const timer = setTimeout(() => { rl.close(); reject(new Error(`no ${what} within ${ms} ms`)); }, ms);
    rl.on('line', (line) => {
      if (!pred(line)) return;
      clearTimeout(timer);
      rl.removeAllListeners('line');
      rl.on('line', () => {}); // keep reading so the program never blocks on its output
      resolve(line);
    });
    rl.on('close', () => { clearTimeout(timer); reject(new Error(`${what}: the program ended`)); });
  });
}

// Writes the simulated Mac's state (see tests/fakes/simmac/simmac.py).
export function setMacState(state) {
  const dir = process.env.LUMACORD_SIMMAC_STATE;
  fs.writeFileSync(path.join(dir, 'state.json'), JSON.stringify(state, null, 2));
}
export function macState() {
  const file = path.join(process.env.LUMACORD_SIMMAC_STATE, 'state.json');
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

export const defaultMacState = {
  services: [{ name: 'Wi-Fi', port: 'Wi-Fi', device: 'en0', enabled: true, proxy_url: '', proxy_enabled: false }],
  hardware_ports: [{ port: 'Wi-Fi', device: 'en0' }],
  admin_required: true,
};

export class Rig {
  // links: [{name, mbit, rtt}] emulated links to the relay (test mode); none: the core scans
  // the namespace's interfaces (set up by the caller). env: further variables for the app and
  // the core (a fake's endpoint on loopback in place of a closed one).
  constructor({ links = [], macState = defaultMacState, env = {} } = {}) {
    this.links = links;
    this.macState = macState;
    this.env = env;
    this.procs = [];
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumacord-web-'));
  }

  spawn(name, argv, opts = {}) {
    const err = fs.openSync(path.join(this.work, `${name}.log`), 'a');
    const p = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', err], ...opts });
    fs.closeSync(err);
    this.procs.push(p);
    return p;
  }

  log(name) {
    try { return fs.readFileSync(path.join(this.work, `${name}.log`), 'utf8'); } catch { return ''; }
  }

  async start() {
    requireIsolation();
    setMacState(this.macState);
    let testLinks = '';
    if (this.links.length > 0) {
      const relayPort = await freePort();
      const relayDir = path.join(this.work, 'relay');
      const init = spawnSync(path.join(bin, 'lumacord-server'),
        ['-init', relayDir, '-host', '127.0.0.1', '-port', String(relayPort)], { encoding: 'utf8' });
      if (init.status !== 0) throw new Error(`lumacord-server -init: ${init.stderr}`);
      this.joinCode = init.stdout.trim();
      this.relayPort = relayPort;
      this.spawn('relay', [path.join(bin, 'lumacord-server'), '-config', path.join(relayDir, 'config.json'), ...relayArgs]);
      const emuArgs = [path.join(bin, 'lumacord-linkemu'), '-to', `127.0.0.1:${relayPort}`];
      const pairs = [];
      for (const l of this.links) {
        const port = await freePort();
        emuArgs.push('-link', `${l.name},mbit=${l.mbit},rtt=${l.rtt}ms,listen=127.0.0.1:${port}`);
        pairs.push(`${l.name}=127.0.0.1:${port}`);
      }
      const emu = this.spawn('linkemu', emuArgs);
      await lineMatching(emu.stdout, (l) => l.trim() === 'ready', waitMs, 'link emulator ready');
      testLinks = pairs.join(',');
    }
    const args = [path.join(bin, 'lumacord'), '-no-browser', '-dir', path.join(this.work, 'core')];
    if (testLinks) args.push('-test-links', testLinks);
    // The app's own runtime folder: its one-instance socket, apart from any other app's.
    const runtime = path.join(this.work, 'run');
    fs.mkdirSync(runtime, { mode: 0o700 });
    this.appEnv = {
      ...process.env, ...closedEndpoints, ...this.env, LUMACORD_PLATFORM: 'macos', HOME: this.work, XDG_RUNTIME_DIR: runtime,
    };
    this.appArgs = args;
    this.app = this.spawn('app', args, { env: this.appEnv });
    const first = await lineMatching(this.app.stdout, (l) => l.startsWith('Lumacord: '), waitMs, 'app address');
    // The printed address carries a one-time code: its first load (within a minute) gives the
    // browser the session cookie; later loads of it in that browser just open the page.
    this.url = first.slice('Lumacord: '.length);
    const u = new URL(this.url);
    this.port = Number(u.port);
    this.origin = u.origin;
    this.browser = await puppeteer.launch({ executablePath: chromium, args: ['--no-sandbox'], headless: true });
    return this;
  }

  // Starts lumacord once more, as a user would while the app runs: it prints the running
  // app's address with a fresh one-time code and ends. Resolves to { status, url, stderr }.
  async secondStart() {
    const p = spawn(path.join(bin, 'lumacord'), ['-no-browser'], { env: this.appEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let stderr = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => p.kill('SIGKILL'), waitMs);
    const [status] = await once(p, 'exit');
    clearTimeout(timer);
    const first = out.split('\n')[0];
    return { status, url: first.startsWith('Lumacord: ') ? first.slice('Lumacord: '.length) : '', first, stderr };
  }

  // Ends the app and starts it again on the same port (a new session: the browser's cookie
  // is stale); rig.url is the new app's address.
  async restartApp() {
    this.app.kill('SIGTERM');
    await Promise.race([once(this.app, 'exit'), new Promise((r) => setTimeout(r, waitMs))]);
    if (this.app.exitCode === null && this.app.signalCode === null) throw new Error('the app did not end');
    this.app = this.spawn('app', [...this.appArgs, '-ui-port', String(this.port)], { env: this.appEnv });
    const first = await lineMatching(this.app.stdout, (l) => l.startsWith('Lumacord: '), waitMs, 'app address');
    this.url = first.slice('Lumacord: '.length);
  }

  // The session cookie's header a browser that opened the address sends ("lumacord_token=…").
  async sessionCookie(page) {
    const c = (await page.cookies(this.origin)).find((k) => k.name === 'lumacord_token');
    if (!c) throw new Error('the browser has no session cookie: open rig.url first');
    return `${c.name}=${c.value}`;
  }

  // A new page that records violations of the Content-Security-Policy and page errors.
  async newPage({ width = 1280, height = 900, mobile = false } = {}) {
    const page = await this.browser.newPage();
    await page.setViewport({ width, height, isMobile: mobile, hasTouch: mobile, deviceScaleFactor: mobile ? 2 : 1 });
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
    page.on('console', (m) => { if (m.text().startsWith('CSP violation')) page.problems.push(m.text()); });
    await page.evaluateOnNewDocument(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    page.setDefaultTimeout(waitMs);
    page.setDefaultNavigationTimeout(2 * waitMs);
    return page;
  }

  // The pid of the app's child, the core.
  corePid() {
    const text = fs.readFileSync(`/proc/${this.app.pid}/task/${this.app.pid}/children`, 'utf8');
    return Number(text.trim().split(/\s+/)[0]);
  }

  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.app && this.app.exitCode === null) {
      this.app.kill('SIGTERM');
      await Promise.race([once(this.app, 'exit'), new Promise((r) => setTimeout(r, waitMs))]);
    }
    for (const p of this.procs.reverse()) {
      if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
    }
    fs.rmSync(this.work, { recursive: true, force: true });
  }
}

// A raw HTTP request to the app, as a hostile page or program would send it.
export function request(rig, { method = 'GET', path: p = '/', headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const s = net.connect(rig.port, '127.0.0.1');
    let data = '';
    s.on('connect', () => {
      const h = { Host: `127.0.0.1:${rig.port}`, Connection: 'close', ...headers };
      if (body) h['Content-Length'] = Buffer.byteLength(body);
      const head = Object.entries(h).filter(([, v]) => v !== null).map(([k, v]) => `${k}: ${v}`).join('\r\n');
      s.write(`${method} ${p} HTTP/1.1\r\n${head}\r\n\r\n${body}`);
    });
    s.on('data', (d) => { data += d; });
    s.on('end', () => resolve({ status: Number(data.split(' ')[1]), text: data }));
    s.on('error', reject);
  });
}

// Runs a manual speed test from the page and waits for its result (a failed manual test
// throws). An automatic test that runs at that moment makes the core ignore the click; then
// the click is repeated after it.
export async function runSpeedTest(page, { onProgress } = {}) {
  for (let attempt = 0; attempt < 4; attempt++) {
    await page.waitForFunction(() => !document.querySelector('#speed-start').disabled, { timeout: 60_000 });
    await page.click('#speed-start');
    await page.waitForFunction(() => document.querySelector('#speed-phase').textContent.endsWith('Download'), { timeout: 30_000 });
    const manual = await page.$eval('#speed-phase', (e) => !e.textContent.startsWith('automatisch'));
    if (manual && onProgress) await onProgress();
    await page.waitForFunction(() => /^(fertig|fehlgeschlagen)$/.test(document.querySelector('#speed-phase').textContent), { timeout: 60_000 });
    if (!manual) continue;
    const phase = await page.$eval('#speed-phase', (e) => e.textContent);
    if (phase !== 'fertig') throw new Error(`the speed test failed: ${await page.$eval('#speed-msg', (e) => e.textContent)}`);
    return;
  }
  throw new Error('no manual speed test ran');
}
