// A repair from the page on the simulated Mac: the core (outside test mode) finds an iPhone
// plugged in without a link, the page offers the repair, and its message comes back.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { Rig, defaultMacState } from './rig.js';

const service = (name, port, device) =>
  ({ name, port, device, enabled: true, proxy_url: '', proxy_enabled: false });

describe('repairs in a browser', { timeout: 150_000 }, () => {
  let rig;
  let page;

  before(async () => {
    // The phone's interface exists but is down and has no address.
    execFileSync('ip', ['link', 'add', 'en8', 'type', 'veth', 'peer', 'name', 'p8']);
    rig = await new Rig({
      macState: {
        ...defaultMacState,
        services: [service('Wi-Fi', 'Wi-Fi', 'en0'), service('iPhone USB', 'iPhone USB', 'en8')],
        hardware_ports: [{ port: 'Wi-Fi', device: 'en0' }, { port: 'iPhone USB', device: 'en8' }],
        dhcp: { en8: '172.20.10.2/28' },
      },
    }).start();
    page = await rig.newPage();
  });
  after(async () => {
    await rig?.stop();
    execFileSync('ip', ['link', 'del', 'en8']);
    if (page) assert.deepEqual(page.problems, []);
  });

  test('the phone repair button appears when the phone waits and shows its result', { timeout: 90_000 }, async () => {
    await page.goto(rig.url);
    await page.waitForSelector('#fixphone', { visible: true, timeout: 20_000 });
    assert.equal(await page.$eval('#fixorder', (e) => e.offsetParent === null), true);
    await page.click('#fixphone');
    await page.waitForFunction(() => document.querySelector('#repair-msg').classList.contains('ok'), { timeout: 30_000 });
    assert.equal(await page.$eval('#repair-msg', (e) => e.textContent), 'iPhone verbunden! Es arbeitet jetzt mit.');
  });
});
