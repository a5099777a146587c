// The rules editor in a browser against the real app and core: rules added, edited, moved and
// deleted reach config.json in order; a bad rule is refused by the core and its message shows
// at that rule; each way is explained; a reload shows the core's list.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import vm from 'node:vm';
import { after, before, describe, test } from 'node:test';
import { Rig } from './rig.js';

const links = [
  { name: 'wifi', mbit: 40, rtt: 20 },
  { name: 'dsl', mbit: 20, rtt: 40 },
];

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const rule = (i) => `#rules-list > li:nth-child(${i})`;

// The core's PAC file as a browser gets it, with the helpers a PAC engine gives it (IPv4
// literals only for isInNet: no name is resolved); resolves to FindProxyForURL.
async function pacOf(port) {
  const body = await new Promise((resolve, reject) => {
    http.get(`http://127.0.0.1:${port}/proxy.pac`, (res) => {
      let b = '';
      res.on('data', (d) => { b += d; });
      res.on('end', () => resolve(b));
    }).on('error', reject);
  });
  const v4 = (a) => a.split('.').reduce((n, p) => n * 256 + Number(p), 0);
  const sandbox = {
    dnsDomainIs: (h, d) => h.endsWith(d),
    isPlainHostName: (h) => !h.includes('.'),
    shExpMatch: (s, g) => new RegExp(`^${g.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.')}$`).test(s),
    isInNet: (h, net, mask) => /^\d+\.\d+\.\d+\.\d+$/.test(h) && ((v4(h) & v4(mask)) >>> 0) === ((v4(net) & v4(mask)) >>> 0),
  };
  vm.runInNewContext(body, sandbox);
  return (host) => sandbox.FindProxyForURL(`http://${host}/`, host);
}

describe('the rules editor', { timeout: 300_000 }, () => {
  let rig;
  let page;
  const saved = () => {
    const cfg = JSON.parse(fs.readFileSync(path.join(rig.work, 'core', 'config.json'), 'utf8'));
    return cfg.rules || [];
  };
  // The rules as the page shows them.
  const shown = () => page.$$eval('#rules-list > li', (items) => items.map((li) => {
    const way = li.querySelector('.rule-way').value;
    return { host: li.querySelector('.rule-host').value, way: way === 'link' ? `link:${li.querySelector('.rule-link').value}` : way };
  }));
  async function setHost(i, host) {
    await page.$eval(`${rule(i)} .rule-host`, (e) => { e.value = ''; });
    await page.type(`${rule(i)} .rule-host`, host);
  }
  async function addRule(host, way, link) {
    await page.click('#rule-add');
    const n = await page.$$eval('#rules-list > li', (l) => l.length);
    await setHost(n, host);
    await page.select(`${rule(n)} .rule-way`, way);
    if (link) await page.select(`${rule(n)} .rule-link`, link);
  }
  async function save() {
    await page.$eval('#rules-msg', (e) => { e.textContent = ''; e.className = 'msg'; });
    await page.click('#rules-save');
    await page.waitForFunction(() => /\b(ok|bad)\b/.test(document.querySelector('#rules-msg').className));
    return { ok: await page.$eval('#rules-msg', (e) => e.classList.contains('ok')), msg: await text(page, '#rules-msg') };
  }

  before(async () => {
    rig = await new Rig({ links }).start();
    page = await rig.newPage();
    await page.goto(rig.url);
    await page.waitForFunction(() => document.querySelectorAll('#links tbody tr').length === 2);
  });
  after(async () => {
    await rig?.stop();
    if (page) assert.deepEqual(page.problems, []);
  });

  test('rules are added with a line on what each way does, and saved in order', { timeout: 60_000 }, async () => {
    assert.equal(await page.$eval('#no-rules', (e) => e.hidden), false);
    await addRule('example.com', 'direct');
    await addRule('*.video.example', 'link', 'dsl');
    await addRule('10.0.0.0/8', 'bond');
    const explained = await page.$$eval('#rules-list .rule-explain', (l) => l.map((e) => e.textContent));
    assert.match(explained[0], /^Direkt: wie bei ausgeschaltetem Boost, nie über den eigenen Server\./);
    assert.equal(explained[1], 'Nur über die Leitung dsl; solange sie nicht nutzbar ist, wie es der Modus vorsieht.');
    assert.match(explained[2], /^Bündeln: immer über alle Leitungen und den eigenen Server, sobald Tunnel stehen/);
    // The link selector offers the links the core reports.
    assert.deepEqual(await page.$$eval(`${rule(2)} .rule-link option`, (o) => o.map((e) => e.value).sort()), ['dsl', 'wifi']);
    assert.equal(await page.$eval(`${rule(1)} .rule-link`, (e) => e.hidden), true);
    const done = await save();
    assert.deepEqual(done, { ok: true, msg: 'Regeln gespeichert: Sie gelten ab der nächsten Verbindung.' });
    const want = [
      { host: 'example.com', way: 'direct' },
      { host: '*.video.example', way: 'link:dsl' },
      { host: '10.0.0.0/8', way: 'bond' },
    ];
    assert.deepEqual(saved(), want);
    assert.deepEqual(await shown(), want);
    assert.equal(await page.$eval('#rules-save', (e) => e.disabled), true);
    // The saved list is what the core goes by: its PAC file sends the direct rule's hosts
    // DIRECT, the others to the proxy.
    const port = await page.evaluate(() => new Promise((resolve) => {
      const es = new EventSource('/events');
      es.onmessage = (m) => { const ev = JSON.parse(m.data); if (ev.ev === 'state') { es.close(); resolve(ev.port); } };
    }));
    const find = await pacOf(port);
    const proxy = `PROXY 127.0.0.1:${port}; DIRECT`;
    const cases = [['example.com', 'DIRECT'], ['www.example.com', 'DIRECT'], ['a.video.example', proxy], ['notexample.com', proxy]];
    assert.deepEqual(cases.map(([h]) => [h, find(h)]), cases);
    rig.proxyPort = port;
  });

  test('a bad rule is refused and its message shows at that rule; nothing is lost', { timeout: 60_000 }, async () => {
    const before = saved();
    await setHost(2, 'bad host.example');
    await page.select(`${rule(3)} .rule-way`, 'link');
    await page.select(`${rule(3)} .rule-link`, 'wifi');
    const done = await save();
    assert.deepEqual(done, { ok: false, msg: 'Nicht gespeichert: Regel 2 ist fehlerhaft.' });
    assert.equal(await text(page, `${rule(2)} .rule-error`), 'Regel 2 („bad host.example“): Das Muster enthält Leerzeichen');
    assert.equal(await page.$eval(`${rule(2)}`, (e) => e.classList.contains('bad')), true);
    assert.deepEqual(await page.$$eval('#rules-list .rule-error', (l) => l.map((e) => !e.hidden)), [false, true, false]);
    assert.deepEqual(saved(), before, 'the core kept its list');
    // The edits are still there; the message moves with its rule and goes once it is edited.
    assert.equal(await page.$eval(`${rule(2)} .rule-host`, (e) => e.value), 'bad host.example');
    await page.click(`${rule(2)} .rule-down`);
    assert.equal(await page.$eval(`${rule(3)} .rule-error`, (e) => e.hidden), false);
    await setHost(3, 'host.example');
    assert.equal(await page.$eval(`${rule(3)} .rule-error`, (e) => e.hidden), true);
    // A scheme is refused too, at its own position.
    await setHost(1, 'https://example.com');
    const scheme = await save();
    assert.equal(scheme.ok, false);
    assert.match(await text(page, `${rule(1)} .rule-error`), /^Regel 1 \(„https:\/\/example\.com“\): Das Muster enthält ein Schema/);
    await setHost(1, 'example.com');
    assert.equal((await save()).ok, true);
    assert.deepEqual(saved(), [
      { host: 'example.com', way: 'direct' },
      { host: '10.0.0.0/8', way: 'link:wifi' },
      { host: 'host.example', way: 'link:dsl' },
    ]);
  });

  test('rules move up and down, are deleted, and edits can be dropped', { timeout: 60_000 }, async () => {
    await page.click(`${rule(3)} .rule-up`);
    await page.click(`${rule(2)} .rule-up`);
    assert.equal(await page.$eval(`${rule(1)} .rule-up`, (e) => e.disabled), true);
    assert.equal(await page.$eval(`${rule(3)} .rule-down`, (e) => e.disabled), true);
    await page.click(`${rule(3)} .rule-delete`);
    assert.deepEqual(await shown(), [{ host: 'host.example', way: 'link:dsl' }, { host: 'example.com', way: 'direct' }]);
    assert.equal((await save()).ok, true);
    assert.deepEqual(saved(), [{ host: 'host.example', way: 'link:dsl' }, { host: 'example.com', way: 'direct' }]);
    // Dropped edits: the core's list again.
    await page.click(`${rule(1)} .rule-delete`);
    await addRule('192.168.0.0/16', 'bond');
    assert.equal(await page.$eval('#rules-reset', (e) => e.disabled), false);
    await page.click('#rules-reset');
    assert.deepEqual(await shown(), saved());
    // A change from elsewhere while rules are edited here is said, and the edits stay.
    await addRule('edit.example', 'direct');
    const other = await page.evaluate(() => fetch('/api/command', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: 'rules', rules: [{ host: 'other.example', way: 'bond' }] }) }).then((r) => r.status));
    assert.equal(other, 202);
    await page.waitForFunction(() => /anderswo geändert/.test(document.querySelector('#rules-msg').textContent));
    assert.equal(await page.$eval(`${rule(3)} .rule-host`, (e) => e.value), 'edit.example');
    await page.click('#rules-reset');
    assert.deepEqual(await shown(), [{ host: 'other.example', way: 'bond' }]);
  });

  test('a reload shows the core\'s list; a rule\'s link that is away is kept', { timeout: 60_000 }, async () => {
    // Another page (or program) sets a rule for a link this machine does not have now.
    const answer = await page.evaluate(() => fetch('/api/command', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: 'rules', rules: [{ host: 'bank.example', way: 'link:usb9' }] }) }).then((r) => r.status));
    assert.equal(answer, 202);
    await page.waitForFunction(() => document.querySelector('#rules-list .rule-host')?.value === 'bank.example');
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#rules-list .rule-host')?.value === 'bank.example');
    await page.waitForFunction(() => document.querySelectorAll('#rules-list .rule-link option').length === 3);
    assert.equal(await page.$eval(`${rule(1)} .rule-link`, (e) => e.selectedOptions[0].textContent), 'usb9 (nicht da)');
    assert.equal(await text(page, `${rule(1)} .rule-explain`), 'Nur über die Leitung usb9; solange sie nicht nutzbar ist, wie es der Modus vorsieht.');
    assert.deepEqual(await shown(), [{ host: 'bank.example', way: 'link:usb9' }]);
    // Deleting the last rule leaves none.
    await page.click(`${rule(1)} .rule-delete`);
    assert.equal((await save()).ok, true);
    assert.deepEqual(saved(), []);
    assert.equal(await page.$eval('#no-rules', (e) => e.hidden), false);
    assert.equal((await pacOf(rig.proxyPort))('www.example.com'), `PROXY 127.0.0.1:${rig.proxyPort}; DIRECT`);
  });
});
