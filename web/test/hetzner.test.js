// The Hetzner section against a fake of the Hetzner API on loopback (HTTPS with a certificate
// of the test's own, which the core trusts through LUMACORD_CA_FILE): where the token comes
// from, a wrong token in German, and the chosen offer's price before the set-up.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { hasEnglish } from '../js/format.js';
import { Rig } from './rig.js';

const token = 'hetzner-token-of-the-test';
const price = (loc, hourly, monthly) => ({
  location: loc,
  price_hourly: { net: '0', gross: hourly },
  price_monthly: { net: '0', gross: monthly },
  included_traffic: 20_000_000_000_000,
  price_per_tb_traffic: { net: '1.0', gross: '1.19' },
});
const serverType = (id, name, arch, cores, memory, monthly) => ({
  id, name, description: name, cores, memory, disk: 40, cpu_type: 'shared', architecture: arch,
  storage_type: 'local', deprecated: false, deprecation: null,
  prices: [price('fsn1', '0.0072', monthly)],
});
const routes = {
  'GET /v1/server_types': {
    server_types: [serverType(22, 'cx22', 'x86', 2, 4, '4.5101'), serverType(45, 'cax11', 'arm', 1, 4, '3.7900')],
    meta: { pagination: { page: 1, per_page: 50 } },
  },
  'GET /v1/pricing': { pricing: { currency: 'EUR', vat_rate: '19.00', primary_ips: [] } },
};

// A certificate for 127.0.0.1 that is its own authority.
function selfSigned(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-addext', 'basicConstraints=critical,CA:TRUE'], { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), certFile: cert };
}

describe('the Hetzner section', { timeout: 200_000 }, () => {
  let rig;
  let api;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumacord-hz-'));
    const tls = selfSigned(dir);
    api = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
      const body = routes[`${req.method} ${req.url.split('?')[0]}`];
      res.setHeader('Content-Type', 'application/json');
      if (req.headers.authorization !== `Bearer ${token}`) {
        res.writeHead(401).end(JSON.stringify({ error: { code: 'unauthorized', message: 'unable to authenticate' } }));
      } else if (!body) {
        res.writeHead(404).end(JSON.stringify({ error: { code: 'not_found', message: 'not found' } }));
      } else {
        res.end(JSON.stringify(body));
      }
    });
    await new Promise((r) => api.listen(0, '127.0.0.1', r));
    rig = await new Rig({
      env: { LUMACORD_HETZNER_API: `https://127.0.0.1:${api.address().port}/v1`, LUMACORD_CA_FILE: tls.certFile },
    }).start();
  });
  after(async () => {
    await rig?.stop();
    api?.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a wrong token is refused in German, and the chosen offer\'s price shows before the set-up', { timeout: 90_000 }, async () => {
    const page = await rig.newPage();
    await page.goto(rig.url);
    assert.match(await page.$eval('#server', (e) => e.textContent), /Hetzner Cloud Console.*Sicherheit.*API-Tokens.*Lesen &\s+Schreiben/s);
    await page.type('#hz-token', 'a-wrong-token');
    await page.click('#quote');
    await page.waitForFunction(() => document.querySelector('#quote-msg').classList.contains('bad'), { timeout: 60_000 });
    const refused = await page.$eval('#quote-msg', (e) => e.textContent);
    assert.ok(refused.length > 5 && !hasEnglish(refused), refused);
    assert.equal(await page.$eval('#offer-price', (e) => e.hidden), true);

    await page.$eval('#hz-token', (e) => { e.value = ''; });
    await page.type('#hz-token', token);
    await page.click('#quote');
    await page.waitForFunction(() => document.querySelector('#offers li') || document.querySelector('#quote-msg').textContent !== 'Lade Angebote …', { timeout: 60_000 });
    assert.equal(await page.$$eval('#offers li', (l) => l.length), 2, await page.$eval('#quote-msg', (e) => e.textContent));
    assert.equal(await page.$eval('#create', (e) => e.disabled), false);
    const shown = () => page.$eval('#offer-price', (e) => (e.hidden ? '' : e.textContent));
    // The first offer is chosen; another choice shows its own price.
    const first = await shown();
    const radios = await page.$$('input[name=offer]');
    await radios[1].click();
    const second = await shown();
    const prices = [first, second].map((t) => (t.match(/Kosten: (\d+,\d\d)\s€/) || [])[1]).sort();
    assert.deepEqual(prices, ['3,79', '4,51'], `${first} | ${second}`);
    assert.match(await page.$eval('#offers', (e) => e.textContent), /1 Kern,.*2 Kerne,|2 Kerne,.*1 Kern,/s);
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});
