// "Mit der Anmeldung starten": the checkbox writes the user's login entry for the running
// program and removes it again, and shows whether the entry exists.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Rig, bin } from './rig.js';

// Waits until check() holds (checked every 50 ms, at most 10 s).
async function waitFor(check, what) {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await sleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe('starting with the login', { timeout: 200_000 }, () => {
  const config = fs.mkdtempSync(path.join(os.tmpdir(), 'lumacord-xdg-'));
  const entry = path.join(config, 'autostart', 'lumacord.desktop');
  let rig;
  let page;

  before(async () => {
    rig = await new Rig({ env: { XDG_CONFIG_HOME: config } }).start();
    page = await rig.newPage();
    await page.goto(rig.url);
    await page.waitForSelector('#autostart-row:not([hidden])');
  });
  after(async () => {
    await rig?.stop();
    fs.rmSync(config, { recursive: true, force: true });
    if (page) assert.deepEqual(page.problems, []);
  });

  const checked = () => page.$eval('#autostart', (b) => b.checked);
  const settled = () => page.waitForFunction(() => !document.querySelector('#autostart').disabled);

  test('the box writes the entry for the running program and removes it', { timeout: 60_000 }, async () => {
    assert.equal(await checked(), false);
    assert.equal(fs.existsSync(entry), false);

    await page.click('#autostart');
    await waitFor(() => fs.existsSync(entry), 'the login entry');
    await settled();
    assert.equal(await checked(), true);
    const text = fs.readFileSync(entry, 'utf8');
    const program = fs.realpathSync(path.join(bin, 'lumacord'));
    assert.match(text, /^\[Desktop Entry\]\n/);
    assert.ok(text.includes(`\nExec=${program} -no-browser\n`), text);
    const validate = '/usr/bin/desktop-file-validate';
    if (fs.existsSync(validate)) {
      const v = spawnSync(validate, [entry], { encoding: 'utf8' });
      assert.equal(v.status, 0, v.stdout + v.stderr);
    }
    // No temporary file is left beside it, where the session would not start it anyway.
    assert.deepEqual(fs.readdirSync(path.dirname(entry)), ['lumacord.desktop']);

    // A new page shows the entry as it is.
    await page.reload();
    await page.waitForSelector('#autostart-row:not([hidden])');
    await page.waitForFunction(() => document.querySelector('#autostart').checked);

    await page.click('#autostart');
    await waitFor(() => !fs.existsSync(entry), 'the login entry to go');
    await settled();
    assert.equal(await checked(), false);
  });

  test('the box shows an entry made or removed elsewhere', { timeout: 60_000 }, async () => {
    fs.mkdirSync(path.dirname(entry), { recursive: true });
    fs.writeFileSync(entry, '[Desktop Entry]\nType=Application\nName=Lumacord\nExec=/usr/bin/lumacord\n');
    await page.reload();
    await page.waitForSelector('#autostart-row:not([hidden])');
    await page.waitForFunction(() => document.querySelector('#autostart').checked);
    fs.rmSync(entry);
    await page.reload();
    await page.waitForSelector('#autostart-row:not([hidden])');
    await page.waitForFunction(() => !document.querySelector('#autostart').checked);
  });

  test('a failed change says why and shows the entry as it is', { timeout: 60_000 }, async () => {
    // A file where the autostart folder belongs: the entry cannot be written.
    fs.rmSync(path.dirname(entry), { recursive: true, force: true });
    fs.writeFileSync(path.dirname(entry), 'kein Ordner');
    try {
      await page.click('#autostart');
      await page.waitForFunction(() => [...document.querySelectorAll('#toasts .toast.bad')]
        .some((t) => t.textContent.includes('Autostart-Eintrag')));
      await settled();
      await page.waitForFunction(() => !document.querySelector('#autostart').checked);
    } finally {
      fs.rmSync(path.dirname(entry), { force: true });
    }
  });
});
