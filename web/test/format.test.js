// The page's German wording: numbers, counts, link cells and the messages of the core.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as fmt from '../js/format.js';

test('counts take the singular for one and the plural otherwise', () => {
  const cases = [
    [0, '0 Verbindungen'], [1, '1 Verbindung'], [2, '2 Verbindungen'], [1200, '1.200 Verbindungen'],
  ];
  for (const [n, want] of cases) assert.equal(fmt.count(n, 'Verbindung', 'Verbindungen'), want);
});

test('axis numbers carry German decimal commas', () => {
  const cases = [[0.25, '0,25'], [1, '1'], [2.5, '2,5'], [1500, '1.500'], [0.125, '0,125']];
  for (const [v, want] of cases) assert.equal(fmt.axisNumber(v), want);
});

test('a link\'s ping says what was measured, never a failure for a link switched off', () => {
  const cases = [
    ['switched off, probe failed', { on: false, ping: -1 }, '–'],
    ['switched off, measured', { on: false, ping: 12 }, '–'],
    ['not measured yet', { on: true, ping: 0 }, '–'],
    ['measured', { on: true, ping: 23.4 }, '23 ms'],
    ['probe failed', { on: true, ping: -1 }, 'Internet nicht erreicht'],
  ];
  for (const [what, link, want] of cases) {
    const got = fmt.pingText(link);
    assert.equal(got.text, want, what);
    assert.ok(!/keine Antwort/.test(got.text + got.title), what);
  }
});

test('links never say "gebündelt" while the boost is off', () => {
  const cases = [
    ['bonded, boost on', { state: 'bonded' }, true, 'gebündelt'],
    ['bonded, boost off', { state: 'bonded' }, false, 'Tunnel bereit'],
    ['stalled, boost off', { state: 'stalled' }, false, 'hängt'],
    ['off', { state: 'off' }, true, 'aus'],
    ['main', { state: 'main' }, true, 'Hauptleitung'],
  ];
  for (const [what, link, boost, want] of cases) assert.equal(fmt.linkState(link, boost).text, want, what);
});

test('the end of the core reads as a German reason, not as a bare status', () => {
  const cases = [
    [137, /hart abgebrochen.*Signal 9/],
    [139, /abgestürzt.*Signal 11/],
    [143, /von außen beendet/],
    [1, /mit Fehler 1 beendet/],
    [undefined, /läuft nicht/],
  ];
  for (const [status, want] of cases) {
    const t = fmt.coreEndText(status);
    assert.match(t, want, String(status));
    assert.ok(!/Status/.test(t), t);
  }
});

test('messages of the core come out German, with the English cause worded in German', () => {
  const cases = [
    ['Der Server antwortet nicht: dial tcp 127.0.0.1:7999: connect: Connection refused',
      'Der Server antwortet nicht: die Verbindung wurde abgelehnt (dort läuft kein Lumacord-Server, oder der Port stimmt nicht).'],
    ['Der Server antwortet nicht: Server-Schlüssel stimmt nicht', /hat geantwortet, aber den Schlüssel/],
    ['Dieser Boost-Code ist nicht gültig.', 'Dieser Beitrittscode ist nicht gültig.'],
    ['Netzwerk-Einstellungen konnten nicht geändert werden. 0:12: execution error: User canceled. (-128)',
      'Netzwerk-Einstellungen konnten nicht geändert werden. Ursache: abgebrochen.'],
    ['read tcp 10.0.0.2:5000: i/o timeout', 'Keine Antwort innerhalb der Wartezeit.'],
    ['Hetzner: x509: certificate signed by unknown authority', /^Hetzner: die sichere Verbindung kam nicht zustande/],
    ['something odd happened in the engine', 'Ein technischer Fehler.'],
    ['Bitte unter „Server & Team“ den Server löschen.', 'Bitte unter „Server“ den Server löschen.'],
    ['Server nicht erreichbar', 'Server nicht erreichbar'],
    ['Der Server antwortet nicht: keine Antwort auf den Hello', 'Der Server antwortet nicht: keine Antwort auf den Hello'],
  ];
  for (const [msg, want] of cases) {
    const { text } = fmt.germanMessage(msg);
    if (want instanceof RegExp) assert.match(text, want, msg);
    else assert.equal(text, want, msg);
    assert.ok(!fmt.hasEnglish(text), `English left in: ${text}`);
  }
});

test('a speed test that measured nothing or says it failed is a failure, with a reason', () => {
  const cases = [
    ['measured', { down: 12.5, up: 3 }, ''],
    ['only a download', { down: 12.5, up: 0 }, ''],
    ['nothing', { down: 0, up: 0 }, /hat nichts gemessen/],
    ['no figures at all', {}, /hat nichts gemessen/],
    ['the core\'s reason', { ok: false, error: 'Kein Server eingerichtet.', down: 0, up: 0 }, 'Kein Server eingerichtet.'],
    ['an English reason', { ok: false, error: 'connect: connection refused' }, /^Die Verbindung wurde abgelehnt/],
  ];
  for (const [what, ev, want] of cases) {
    const got = fmt.speedFailure(ev);
    if (want instanceof RegExp) assert.match(got, want, what);
    else assert.equal(got, want, what);
  }
});

test('the status line counts links in the singular and the plural', () => {
  const link = (name) => ({ name, on: true, state: 'bonded' });
  const cases = [
    [[link('a')], 2, 'Bündeln aktiv: 2 Tunnel über 1 von 1 Leitung.'],
    [[link('a'), link('b')], 1, 'Bündeln aktiv: 1 Tunnel über 2 von 2 Leitungen.'],
  ];
  for (const [links, tunnels, want] of cases) {
    const [text] = fmt.statusLine({ running: true }, { boost: true, server: { host: 'h' }, pmode: 'bond' },
      { links, tunnels, mode: 'bonded' });
    assert.equal(text, want);
  }
});

test('in main-line mode the status line names a main line the user chose', () => {
  const link = (name, label, main) => ({ name, label, on: true, state: main ? 'main' : 'bonded' });
  const cases = [
    ['automatic', '', 'en0', 'Boost ist an, Modus Hauptleitung: alles läuft über die beste Leitung (WLAN), die anderen helfen mit.'],
    ['chosen', 'en5', 'en5', 'Boost ist an, Modus Hauptleitung: alles läuft über die gewählte Hauptleitung iPhone, die anderen helfen mit.'],
    ['chosen, not there now', 'en9', 'en0', 'Boost ist an, Modus Hauptleitung: alles läuft über die beste Leitung (WLAN), die anderen helfen mit.'],
    ['no main line yet', 'en5', '', 'Boost ist an, Modus Hauptleitung: alles läuft über die beste Leitung, die anderen helfen mit.'],
  ];
  for (const [what, primary, main, want] of cases) {
    const links = [link('en0', 'WLAN', main === 'en0'), link('en5', 'iPhone', main === 'en5')];
    const [text] = fmt.statusLine({ running: true }, { boost: true, server: null, pmode: 'main', primary },
      { links, tunnels: 0, mode: 'main' });
    assert.equal(text, want, what);
  }
});

test('a speed test\'s data use reads in German MB and GB, per link where it names several', () => {
  const sizes = [[0, '0,0 MB'], [400_000, '0,4 MB'], [9_960_000, '10,0 MB'], [48_200_000, '48 MB'], [1_234_000_000, '1,2 GB']];
  for (const [bytes, want] of sizes) assert.equal(fmt.dataSize(bytes), want);
  const result = {
    bytes_down: 40e6, bytes_up: 8e6,
    links: [{ name: 'en0', label: 'WLAN', bytes_down: 30e6, bytes_up: 6e6 }, { name: 'en5', label: 'iPhone', bytes_down: 10e6, bytes_up: 2e6 }],
  };
  assert.equal(fmt.dataUse(result), 'Verbrauch: 48 MB (WLAN 36 MB, iPhone 12 MB)');
  assert.equal(fmt.dataUse({ bytes_down: 1e6, bytes_up: 0, links: null }), 'Verbrauch: 1,0 MB');
  assert.equal(fmt.dataUse({ down: 50, up: 10 }), ''); // a result of a build that did not count
});

test('an automatic test\'s notice names its links and estimates its use from the last test', () => {
  const ev = { phase: 'start', auto: true, bonded: true, links: [{ name: 'en0', label: 'WLAN' }, { name: 'en5', label: 'LAN' }, { name: 'en7', label: 'iPhone' }] };
  const cases = [
    ['no last test', null, 'Automatischer Geschwindigkeitstest läuft gebündelt über WLAN, LAN und iPhone: etwa 20 s.'],
    ['measured use', { down: 50, up: 10, bytes_down: 60e6, bytes_up: 12e6 }, 'Automatischer Geschwindigkeitstest läuft gebündelt über WLAN, LAN und iPhone: etwa 20 s und verbraucht etwa 72 MB.'],
    // 60 Mbit/s for 10 s: 75 MB.
    ['rates only', { down: 50, up: 10 }, 'Automatischer Geschwindigkeitstest läuft gebündelt über WLAN, LAN und iPhone: etwa 20 s und verbraucht etwa 75 MB.'],
  ];
  for (const [what, last, want] of cases) assert.equal(fmt.autoTestNotice(ev, last), want, what);
  assert.equal(fmt.autoTestNotice({ bonded: false, links: [{ name: '', label: 'Standard' }] }, null),
    'Automatischer Geschwindigkeitstest läuft direkt über Standard: etwa 20 s.');
  assert.equal(fmt.autoUseText({ down: 50, up: 10, bytes_down: 60e6, bytes_up: 12e6 }), 'Der letzte Test hat 72 MB verbraucht.');
  assert.equal(fmt.autoUseText({ down: 50, up: 10 }), 'Bei den zuletzt gemessenen Raten sind es etwa 75 MB.');
  assert.equal(fmt.autoUseText(null), '');
});
