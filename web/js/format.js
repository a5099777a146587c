// German number and text formats of the page.
const nf1 = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 1, minimumFractionDigits: 1 });
const nf0 = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 0 });
const eur = new Intl.NumberFormat('de-DE', { style: 'currency', currency: 'EUR' });

export const mbit = (bitsPerSecond) => `${nf1.format(bitsPerSecond / 1e6)} Mbit/s`;
export const mbps = (m) => `${nf1.format(m)} Mbit/s`;
export const ms = (v) => (v > 0 ? `${nf0.format(v)} ms` : v < 0 ? 'keine Antwort' : '–');
export const money = (v, currency = 'EUR') =>
  currency === 'EUR' ? eur.format(v) : `${nf1.format(v)} ${currency}`;
export const dateTime = (msSinceEpoch) =>
  new Date(msSinceEpoch).toLocaleString('de-DE', { dateStyle: 'medium', timeStyle: 'short' });

export const stateNames = {
  off: 'aus', main: 'Hauptleitung', spread: 'verteilt', ready: 'bereit', bonded: 'gebündelt',
  stalled: 'hängt', error: 'Fehler', connecting: 'verbindet',
};
export const phaseNames = {
  start: 'startet', ping: 'Ping', down: 'Download', up: 'Upload', done: 'fertig',
};

// The one status line: does bonding work, and if not, why not.
export function statusLine(core, state, stats) {
  if (!core.running) return ['Der Kern läuft nicht.', 'bad'];
  if (!state) return ['Warte auf den Kern …', ''];
  const links = (stats && stats.links) || [];
  const on = links.filter((l) => l.on);
  if (stats && links.length === 0) return ['Keine Leitung gefunden.', 'bad'];
  if (!state.boost) return ['Boost ist aus: alles läuft wie ohne Lumacord.', 'warn'];
  if (!stats) return ['Boost ist an.', ''];
  if (stats.mode === 'main') {
    return ['Boost ist an, Modus Hauptleitung: alles läuft über die beste Leitung, die anderen helfen mit.', 'ok'];
  }
  if (stats.mode === 'bonded') {
    const used = new Set(links.filter((l) => l.state === 'bonded').map((l) => l.name));
    return [`Bündeln aktiv: ${stats.tunnels} Tunnel über ${used.size} von ${on.length} Leitungen.`, 'ok'];
  }
  if (!state.server) {
    return ['Kein eigener Server eingerichtet: Verbindungen werden auf die Leitungen verteilt, aber nicht gebündelt.', 'warn'];
  }
  if (state.pmode !== 'bond') return ['Boost ist an: Verbindungen werden auf die Leitungen verteilt.', 'ok'];
  const failing = links.find((l) => l.state === 'error' && l.msg);
  const why = failing ? ` (${failing.label}: ${failing.msg})` : '';
  return [`Server ${state.server.host} nicht erreichbar${why}: Verbindungen werden verteilt statt gebündelt.`, 'warn'];
}
