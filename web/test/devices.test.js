// The devices that share the server, in a browser against the real app, core and relay: the
// owner invites a device by name, a second core imports that code and holds tunnels, the page
// lists it with its open session, and revoking it ends the second core's session.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Rig, bin, freePort } from './rig.js';

const links = [{ name: 'wifi', mbit: 40, rtt: 20 }];

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);

// A second core (a device of its own, in test mode) driven over its standard input and output.
class SecondCore {
  constructor(rig) {
    this.rig = rig;
    this.events = [];
    this.waiters = [];
  }

  async start() {
    const port = await freePort();
    // Bonded mode, so that it holds tunnels to the relay (the boost stays off: the system's
    // proxy is the app's core's).
    const dir = path.join(this.rig.work, 'second');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ mode: 'bond' }), { mode: 0o600 });
    const env = { ...process.env, LUMACORD_PLATFORM: 'macos', HOME: path.join(this.rig.work, 'second'),
      LUMACORD_HETZNER_API: 'https://127.0.0.1:1/v1', LUMACORD_SPEEDTEST_URL: 'https://127.0.0.1:1',
      LUMACORD_RELAY_DOWNLOAD_URL: 'https://127.0.0.1:1/relay', LUMACORD_PROBE_TARGET: '127.0.0.1:1' };
    // Its one link goes straight to the relay.
    this.proc = this.rig.spawn('second-core', [path.join(bin, 'lumacord-core'), '-dir', path.join(this.rig.work, 'second'),
      '-port', String(port), '-test-links', `b=127.0.0.1:${this.rig.relayPort}`], { env });
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let ev;
      try { ev = JSON.parse(line); } catch { return; }
      this.events.push(ev);
      this.waiters = this.waiters.filter((w) => !w(ev));
    });
    await this.waitEvent((e) => e.ev === 'state', 'state');
    return this;
  }

  send(cmd) { this.proc.stdin.write(`${JSON.stringify(cmd)}\n`); }

  // The first event from now on for which pred holds.
  waitEvent(pred, what, ms = 30_000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`second core: no ${what} within ${ms} ms; last: ${JSON.stringify(this.events.at(-1))}`)), ms);
      this.waiters.push((ev) => {
        if (!pred(ev)) return false;
        clearTimeout(timer);
        resolve(ev);
        return true;
      });
    });
  }
}

describe('the devices that share the server', { timeout: 300_000 }, () => {
  let rig;
  let page;
  let second;
  const dialogs = [];

  before(async () => {
    rig = await new Rig({ links }).start();
    page = await rig.newPage();
    page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    await page.goto(rig.url);
    await page.waitForFunction(() => document.querySelectorAll('#links tbody tr').length === 1);
  });
  after(async () => {
    await rig?.stop();
    if (page) assert.deepEqual(page.problems, []);
  });

  test('without a server nothing can be invited', { timeout: 30_000 }, async () => {
    assert.equal(await page.$eval('#invite', (e) => e.disabled), true);
    assert.equal(await page.$eval('#devices-none', (e) => e.hidden), false);
  });

  test('the owner invites a device and sees its code once', { timeout: 60_000 }, async () => {
    await page.type('#join-code', rig.joinCode);
    await page.click('#import');
    await page.waitForFunction(() => document.querySelector('#server-host').textContent === '127.0.0.1');
    // With the server, the (still empty) list comes by itself.
    await page.waitForFunction(() => !document.querySelector('#no-devices').hidden);
    await page.waitForFunction(() => !document.querySelector('#invite').disabled);
    await page.click('#invite');
    assert.equal(await text(page, '#devices-msg'), 'Bitte einen Namen für das Gerät eingeben, etwa „Anna“.');
    await page.type('#invite-name', ' Anna ');
    await page.click('#invite');
    await page.waitForFunction(() => !document.querySelector('#invite-box').hidden);
    const code = await page.$eval('#invite-code', (e) => e.value);
    assert.match(code, /^LC1-/);
    assert.notEqual(code, rig.joinCode);
    assert.equal(await text(page, '#invite-for'), 'Anna');
    assert.equal(await text(page, '#devices-msg'), '„Anna“ ist eingeladen.');
    // The list shows the new device, never connected yet.
    await page.waitForFunction(() => document.querySelector('#devices-list li[data-name="Anna"] .device-last')?.textContent === 'noch nie verbunden');
    assert.equal(await text(page, '#devices-list li[data-name="Anna"] .device-sessions'), '0 offene Sitzungen');
    // The owner's own code stays where it was.
    await page.click('#export');
    await page.waitForFunction((c) => document.querySelector('#export-code').value === c, {}, rig.joinCode);

    // A name that is taken: the core's German error.
    await page.type('#invite-name', 'Anna');
    await page.click('#invite');
    await page.waitForFunction(() => document.querySelector('#devices-msg').classList.contains('bad'));
    assert.equal(await text(page, '#devices-msg'), 'Ein Gerät mit diesem Namen gibt es schon.');
    assert.equal(await page.$eval('#invite-code', (e) => e.value), code, 'a failed invitation keeps the shown code');
    await page.$eval('#invite-name', (e) => { e.value = ''; });

    // Dismissed, the code is gone from the page; nor does a reload bring it back.
    await page.click('#invite-done');
    const left = await page.evaluate((c) => document.documentElement.outerHTML.includes(c) ||
      [...document.querySelectorAll('input')].some((i) => i.value.includes(c)), code.slice(4));
    assert.equal(left, false);
    assert.equal(await page.$eval('#invite-box', (e) => e.hidden), true);
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#devices-list li[data-name="Anna"]'));
    assert.equal(await page.$eval('#invite-box', (e) => e.hidden), true);
    assert.equal(await page.evaluate((c) => document.documentElement.outerHTML.includes(c), code.slice(4)), false);
    rig.annaCode = code;
  });

  test('a second core uses the code until the owner revokes it', { timeout: 120_000 }, async () => {
    assert.ok(rig.annaCode, 'the invitation above');
    second = await new SecondCore(rig).start();
    second.send({ cmd: 'import', code: rig.annaCode });
    const imported = await second.waitEvent((e) => e.ev === 'import', 'import');
    assert.equal(imported.ok, true, JSON.stringify(imported));
    await second.waitEvent((e) => e.ev === 'stats' && e.tunnels > 0, 'tunnels');

    // The owner's list shows Anna connected with her session.
    const anna = '#devices-list li[data-name="Anna"]';
    // The relay counts a session once its hello is through: asked again until it does.
    for (let i = 0; i < 60; i++) {
      await page.click('#devices-refresh');
      await sleep(500);
      if (await page.$eval(anna, (e) => !/^0 /.test(e.querySelector('.device-sessions').textContent)).catch(() => false)) break;
    }
    assert.match(await text(page, `${anna} .device-sessions`), /^[1-9]\d* offene Sitzung(en)?$/);
    assert.match(await text(page, `${anna} .device-last`), /^zuletzt verbunden \d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}$/);

    // Revoked after a confirmation: the second core's tunnels end and its key is refused.
    await page.click(`${anna} .revoke`);
    assert.match(dialogs.at(-1), /^„Anna“ wirklich widerrufen\?/);
    await page.waitForFunction(() => document.querySelector('#devices-msg').textContent === '„Anna“ ist widerrufen.');
    await second.waitEvent((e) => e.ev === 'stats' && e.tunnels === 0, 'the end of its tunnels');
    await second.waitEvent((e) => e.ev === 'stats' && e.links.every((l) => l.state === 'error' && l.msg === 'Server-Schlüssel abgelehnt'), 'a refused key');
    await page.waitForFunction(() => !document.querySelector('#devices-list li[data-name="Anna"]') && !document.querySelector('#no-devices').hidden);
  });

  test('the section keeps to the screen at phone width', { timeout: 30_000 }, async () => {
    const phone = await rig.newPage({ width: 375, height: 812, mobile: true });
    await phone.goto(rig.url);
    await phone.waitForFunction(() => document.querySelector('#server-host').textContent === '127.0.0.1');
    await phone.waitForFunction(() => !document.querySelector('#no-devices').hidden);
    const wide = await phone.evaluate(() => document.scrollingElement.scrollWidth > innerWidth);
    assert.equal(wide, false);
    await phone.close();
  });
});
