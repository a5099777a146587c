// German number and text formats of the page, and the German wording of what the core says.
const nf1 = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 1, minimumFractionDigits: 1 });
const nf0 = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 0 });
const nfAxis = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 3 });
const eur = new Intl.NumberFormat('de-DE', { style: 'currency', currency: 'EUR' });

export const mbit = (bitsPerSecond) => `${nf1.format(bitsPerSecond / 1e6)} Mbit/s`;
export const mbps = (m) => `${nf1.format(m)} Mbit/s`;
export const ms = (v) => (v > 0 ? `${nf0.format(v)} ms` : '–');
// A value on a chart axis (0,25 rather than 0.25).
export const axisNumber = (v) => nfAxis.format(v);
export const money = (v, currency = 'EUR') =>
  currency === 'EUR' ? eur.format(v) : `${nf1.format(v)} ${currency}`;
export const dateTime = (msSinceEpoch) =>
  new Date(msSinceEpoch).toLocaleString('de-DE', { dateStyle: 'medium', timeStyle: 'short' });

// "1 Verbindung", "2 Verbindungen", "0 Verbindungen".
export const count = (n, one, many) => `${nf0.format(n)} ${n === 1 ? one : many}`;

export const stateNames = {
  off: 'aus', main: 'Hauptleitung', spread: 'verteilt', ready: 'bereit', bonded: 'gebündelt',
  stalled: 'hängt', error: 'Fehler', connecting: 'verbindet',
};
export const phaseNames = {
  start: 'startet', ping: 'Ping', down: 'Download', up: 'Upload', done: 'fertig',
};

// What a link's state cell says. Tunnels stand ready while the boost is off, but nothing is
// bonded then: the state the core reports as "bonded" reads "bereit" until the boost is on.
export function linkState(link, boost) {
  if (!boost && link.state === 'bonded') return { cls: 'ready', text: 'Tunnel bereit' };
  return { cls: link.state, text: stateNames[link.state] || link.state };
}

// What a link's ping cell says and its tooltip. The core reports 0 before a measurement and
// -1 when the direct probe (a connect to a host on the internet over that link) failed.
export function pingText(link) {
  if (!link.on) return { text: '–', title: 'Die Leitung ist ausgeschaltet.' };
  if (link.ping > 0) return { text: ms(link.ping), title: '' };
  if (link.ping < 0) {
    return {
      text: 'Internet nicht erreicht',
      title: 'Ein Verbindungsaufbau ins Internet über diese Leitung blieb ohne Antwort.',
    };
  }
  return { text: '–', title: 'Noch nicht gemessen.' };
}

// Why the core ended, from the status the app reports (128 + N: ended by signal N).
export function coreEndText(status) {
  if (status === undefined || status === null) return 'Der Kern läuft nicht.';
  if (status > 128 && status < 160) {
    const sig = status - 128;
    const why = {
      9: 'wurde hart abgebrochen (etwa vom System bei Speichermangel oder von Hand)',
      15: 'wurde von außen beendet',
      2: 'wurde unterbrochen',
      6: 'ist abgestürzt',
      11: 'ist abgestürzt',
    }[sig] || 'wurde durch ein Signal beendet';
    return `Der Kern ${why} (Signal ${sig}).`;
  }
  return status === 0 ? 'Der Kern hat sich beendet.' : `Der Kern ist mit Fehler ${status} beendet.`;
}

// Technical causes in English (from the system or a library) and their German wording.
const causes = [
  [/refused/i, 'die Verbindung wurde abgelehnt (dort läuft kein Lumacord-Server, oder der Port stimmt nicht)'],
  [/timed? ?out|deadline/i, 'keine Antwort innerhalb der Wartezeit'],
  [/unreachable|no route/i, 'das Ziel ist von hier aus nicht erreichbar'],
  [/no such host|resolv|name or service|name not known|getaddrinfo/i, 'der Name ließ sich nicht auflösen'],
  [/certificate|x509|handshake|\btls\b|\bssl\b|verify|pin/i, 'die sichere Verbindung kam nicht zustande (das Zertifikat passt nicht)'],
  [/reset|broken pipe|\beof\b|closed/i, 'die Verbindung brach ab'],
  [/cancel/i, 'abgebrochen'],
  [/permission|denied|not allowed|unauthori[sz]ed|forbidden/i, 'keine Berechtigung'],
  [/not found|no such file/i, 'nicht gefunden'],
];
const englishWords = /\b(the|a|an|is|was|not|no|of|to|for|connect|connection|refused|dial|tcp|udp|error|failed|failure|timeout|timed|unreachable|cannot|could|unable|invalid|unknown|denied|reset|by|peer|host|network|file|such|canceled|cancelled|execution|user)\b/i;
const germanWords = /[äöüßÄÖÜ]|\b(der|die|das|den|dem|des|nicht|kein|keine|keinen|ist|sind|wurde|werden|bitte|und|oder|mit|von|für|auf|ein|eine|einen|hat|konnte|läuft|fehlt|Leitung|Server|Schlüssel)\b/;

// True when a piece of a message is English: English words and no sign of German.
export const isEnglish = (part) => englishWords.test(part) && !germanWords.test(part);

// True when some piece of a message ("context: cause: cause") is English.
export const hasEnglish = (text) => String(text).split(/(?<=[:.]) /).some(isEnglish);

// A message of the core as the page shows it: always German. Messages are built as
// "German context: cause: cause…"; the leading German parts are kept, an English cause is
// replaced by its German wording (the original stays in `detail` for the tooltip).
export function germanMessage(msg) {
  let text = String(msg || '').replaceAll('Boost-Code', 'Beitrittscode')
    .replaceAll('„Server & Team“', '„Server“').replaceAll('Server & Team', 'Server');
  let detail = '';
  // A key the server rejected: the server did answer.
  if (/^Der Server antwortet nicht: Server-Schlüssel/.test(text)) {
    return { text: 'Der Server hat geantwortet, aber den Schlüssel dieses Beitrittscodes abgelehnt. Bitte einen aktuellen Beitrittscode verwenden.', detail: msg };
  }
  const parts = text.split(/(?<=[:.]) /);
  const first = parts.findIndex(isEnglish);
  if (first >= 0) {
    detail = String(msg);
    const hit = causes.find(([re]) => re.test(parts.slice(first).join(' ')));
    const cause = hit ? hit[1] : 'ein technischer Fehler';
    // The context is everything before the cause but a bare position such as "0:12:".
    let last = first - 1;
    while (last >= 0 && !/\p{L}{3}/u.test(parts[last])) last--;
    const head = parts.slice(0, last + 1).join(' ').trim();
    if (!head) text = `${cause[0].toUpperCase()}${cause.slice(1)}.`;
    else if (head.endsWith(':')) text = `${head} ${cause}.`;
    else text = `${head} Ursache: ${cause}.`;
  }
  return { text, detail };
}

// Why a finished speed test counts as failed, or '' for a result: the core's reason when it
// gives one, else a test in which no link carried any data.
export function speedFailure(ev) {
  if (ev.ok === false || ev.error) {
    return germanMessage(ev.error || ev.msg).text || 'Der Geschwindigkeitstest ist fehlgeschlagen.';
  }
  if (!(ev.down > 0) && !(ev.up > 0)) {
    return 'Der Geschwindigkeitstest hat nichts gemessen: über keine Leitung kamen Daten an.';
  }
  return '';
}

// The address the system proxy would be set to by hand (the core serves it on its proxy port).
export const pacAddress = (port) => `http://127.0.0.1:${port}/proxy.pac`;

// The one status line: does bonding work, and if not, why not.
export function statusLine(core, state, stats) {
  if (!core.running) return [coreEndText(core.status), 'bad'];
  if (!state) return ['Warte auf den Kern …', ''];
  const links = (stats && stats.links) || [];
  const on = links.filter((l) => l.on);
  if (stats && links.length === 0) return ['Keine Leitung gefunden.', 'bad'];
  if (!state.boost) return ['Boost ist aus: alles läuft wie ohne Lumacord.', 'warn'];
  if (!stats) return ['Boost ist an.', ''];
  if (stats.mode === 'main') {
    // The main line in use is named: the one the user chose, or (automatic, or the chosen one
    // is not there) the best one.
    const main = links.find((l) => l.state === 'main');
    let over = 'die beste Leitung';
    if (main) over = main.name === state.primary ? `die gewählte Hauptleitung ${main.label}` : `die beste Leitung (${main.label})`;
    return [`Boost ist an, Modus Hauptleitung: alles läuft über ${over}, die anderen helfen mit.`, 'ok'];
  }
  if (stats.mode === 'bonded') {
    const used = new Set(links.filter((l) => l.state === 'bonded').map((l) => l.name));
    return [`Bündeln aktiv: ${count(stats.tunnels, 'Tunnel', 'Tunnel')} über ${used.size} von ${count(on.length, 'Leitung', 'Leitungen')}.`, 'ok'];
  }
  if (!state.server) {
    return ['Kein eigener Server eingerichtet: Verbindungen werden auf die Leitungen verteilt, aber nicht gebündelt.', 'warn'];
  }
  if (state.pmode !== 'bond') return ['Boost ist an: Verbindungen werden auf die Leitungen verteilt.', 'ok'];
  const failing = links.find((l) => l.state === 'error' && l.msg);
  const why = failing ? ` (${failing.label}: ${germanMessage(failing.msg).text})` : '';
  return [`Server ${state.server.host} nicht erreichbar${why}: Verbindungen werden verteilt statt gebündelt.`, 'warn'];
}

// --- the data a speed test uses -----------------------------------------------------------

// Each test loads its links for about 10 s in each direction, as fast as they go.
export const testSecondsEachWay = 10;

// Bytes as German MB (10^6) or GB: "48 MB", "0,4 MB", "1,2 GB".
export function dataSize(bytes) {
  if (bytes >= 1e9) return `${nf1.format(bytes / 1e9)} GB`;
  if (bytes >= 10e6) return `${nf0.format(bytes / 1e6)} MB`;
  return `${nf1.format(bytes / 1e6)} MB`;
}

// What a result (or a "done" event) moved, received and sent; null when it was not counted.
export function testBytes(r) {
  if (!r || typeof r.bytes_down !== 'number' || typeof r.bytes_up !== 'number') return null;
  return r.bytes_down + r.bytes_up;
}

// "Verbrauch: 48 MB", per link in brackets when the test names several; '' when not counted.
export function dataUse(r) {
  const total = testBytes(r);
  if (total === null) return '';
  const links = (r.links || []).filter((l) => testBytes(l) !== null);
  const parts = links.length > 1 ? ` (${links.map((l) => `${l.label || l.name} ${dataSize(testBytes(l))}`).join(', ')})` : '';
  return `Verbrauch: ${dataSize(total)}${parts}`;
}

// Roughly what the next test uses, from the last one: what it moved, else what its rates
// give over the test's time; null without a last test.
export function testUseEstimate(last) {
  if (!last) return null;
  const measured = testBytes(last);
  if (measured !== null && measured > 0) return measured;
  const bytes = ((last.down || 0) + (last.up || 0)) * 1e6 / 8 * testSecondsEachWay;
  return bytes > 0 ? bytes : null;
}

// "a", "a und b", "a, b und c".
function listText(names) {
  if (names.length <= 1) return names.join('');
  return `${names.slice(0, -1).join(', ')} und ${names[names.length - 1]}`;
}

// The notice when an automatic test starts: over which links, how long, about how much data.
export function autoTestNotice(ev, last) {
  const names = (ev.links || []).map((l) => l.label || l.name).filter(Boolean);
  const how = ev.bonded ? 'gebündelt' : 'direkt';
  const over = names.length ? ` ${how} über ${listText(names)}` : '';
  const estimate = testUseEstimate(last);
  const use = estimate ? ` und verbraucht etwa ${dataSize(estimate)}` : '';
  return `Automatischer Geschwindigkeitstest läuft${over}: etwa ${2 * testSecondsEachWay} s${use}.`;
}

// The explanation's sentence on the data use, from the last test.
export function autoUseText(last) {
  const measured = testBytes(last);
  if (measured !== null && measured > 0) return `Der letzte Test hat ${dataSize(measured)} verbraucht.`;
  const estimate = testUseEstimate(last);
  if (estimate) return `Bei den zuletzt gemessenen Raten sind es etwa ${dataSize(estimate)}.`;
  return '';
}
