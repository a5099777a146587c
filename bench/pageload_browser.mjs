// One page load in a fresh headless Chromium, for bench/pageload_bench.cc (which runs this
// inside the laptop namespace of tests/e2e/linux_laptop.sh):
//   node bench/pageload_browser.mjs --url URL --warm URL [--pac URL] [--timeout-ms N]
// Starts Chromium with a new temporary profile (empty cache), loads --warm (a tiny page on a
// host the measured page does not use, so that the proxy configuration is fetched and read
// before the clock starts), then --url, and prints one JSON line:
//   {"loadMs":..., "dclMs":..., "busyS":..., "objects":N, "ok":N, "bytes":N, "wireBytes":N, "failed":N,
//    "notOk":[...], "error":"..."}
// loadMs is the load event's end from the Navigation Timing API (milliseconds after the
// navigation started); objects counts the document and its resource entries, bytes their
// bodies as the page got them, wireBytes as they came (the server compresses text); ok counts the requests that finished with status 200, failed those Chromium gave
// up on, notOk names a few of the others; busyS is the page's main thread's busy time.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../web/package.json', import.meta.url));
const puppeteer = require('puppeteer-core');

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// Refuses to start the browser anywhere but in the laptop: exactly its interfaces.
function requireLaptop() {
  const names = fs.readFileSync('/proc/net/dev', 'utf8').split('\n').slice(2)
    .map((l) => l.split(':')[0].trim()).filter(Boolean).sort();
  if (names.join(',') !== 'eth1,eth2,lo,usb0') {
    throw new Error(`not in the benchmark's laptop namespace (interfaces ${names.join(',')})`);
  }
}

async function main() {
  requireLaptop();
  const url = arg('url');
  const warm = arg('warm');
  const pac = arg('pac');
  const timeout = Number(arg('timeout-ms', '120000'));
  const args = [
    '--no-sandbox',  // required as root
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-default-apps',
    '--disable-extensions',
    '--disable-domain-reliability',
    '--disable-client-side-phishing-detection',
    '--disable-breakpad',
    '--metrics-recording-only',
    '--disable-features=OptimizationHints,Translate,MediaRouter,AutofillServerCommunication',
    pac ? `--proxy-pac-url=${pac}` : '--no-proxy-server',
  ];
  const browser = await puppeteer.launch({
    executablePath: process.env.LUMACORD_CHROMIUM || '/usr/lib/chromium/chromium',
    args,
    timeout: 30_000,
  });
  const out = {
    loadMs: 0, dclMs: 0, busyS: 0, objects: 0, ok: 0, bytes: 0, wireBytes: 0, failed: 0,
    notOk: [], error: '',
  };
  try {
    const page = await browser.newPage();
    await page.setCacheEnabled(false);
    await page.goto(warm, { waitUntil: 'load', timeout });
    // Counted from here: the measured page's requests only. Cross-host status is hidden from
    // the page itself (no-cors), so it is read from the browser's own network events.
    // The favicon, asked for after the load, is none of the page's.
    page.on('requestfinished', (req) => {
      if (req.url().endsWith('/favicon.ico')) return;
      if (req.response()?.status() === 200) out.ok += 1;
      else out.notOk.push(`${req.url()} ${req.response()?.status()}`);
    });
    page.on('requestfailed', (req) => {
      out.failed += 1;
      out.notOk.push(`${req.url()} ${req.failure()?.errorText}`);
    });
    await page.goto(url, { waitUntil: 'load', timeout });
    // The load event's end is set once its handlers have returned: wait for it.
    await page.waitForFunction(
      () => performance.getEntriesByType('navigation')[0]?.loadEventEnd > 0, { timeout });
    Object.assign(out, await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const all = [nav, ...performance.getEntriesByType('resource')];
      // The server sends Timing-Allow-Origin, so the sizes of other hosts' objects show too.
      return {
        loadMs: nav.loadEventEnd,
        dclMs: nav.domContentLoadedEventEnd,
        objects: all.length,
        bytes: all.reduce((s, e) => s + e.decodedBodySize, 0),
        wireBytes: all.reduce((s, e) => s + e.encodedBodySize, 0),
      };
    }));
    // The renderer's main thread: busy seconds (parsing, scripts, style, layout, decoding
    // started there), since the browser started. Tells a slow machine from a slow network.
    out.busyS = (await page.metrics()).TaskDuration;
    out.notOk = out.notOk.slice(0, 3);
  } catch (e) {
    out.error = String(e.message || e);
  } finally {
    await browser.close();
  }
  process.stdout.write(`${JSON.stringify(out)}\n`);
}

main().catch((e) => {
  process.stdout.write(`${JSON.stringify({ error: String(e.message || e) })}\n`);
  process.exit(1);
});
