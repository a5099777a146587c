// The page: draws every event of the core and turns every click into a command.
import { connectEvents, sendCommand, restartCore } from './api.js';
import { setupAutostart } from './autostart.js';
import { RateChart } from './chart.js';
import { RateHistory } from './history.js';
import * as fmt from './format.js';
import { $, el } from './dom.js';
import { RoleSection, linkMark, statusNote } from './roles.js';
import { Devices } from './devices.js';
import { RulesEditor } from './rules.js';

const model = {
  core: { running: true },
  state: null,
  stats: null,
  quitting: false,
  // The boost switch the user asked for and the core has not answered yet (null: none), the
  // reason the core gave meanwhile, and a switch that failed (shown until the boost is on).
  boostAsked: null,
  boostReason: '',
  boostProblem: null,
  lastResult: null, // the last good speed-test result shown
  autoTest: false, // the running speed test started by itself
};
const history = new RateHistory(120);
const chart = new RateChart($('chart'));
const labels = new Map();

function toast(msg, kind = '') {
  const { text, detail } = fmt.germanMessage(msg);
  const t = el('div', { class: `toast ${kind}`, role: 'status', text });
  if (detail) t.title = detail;
  $('toasts').append(t);
  setTimeout(() => t.remove(), 6000);
}

async function command(cmd) {
  const err = await sendCommand(cmd);
  if (err) toast(err, 'bad');
  return err;
}

function setMsg(id, msg, ok) {
  const m = $(id);
  const { text, detail } = fmt.germanMessage(msg);
  m.textContent = text;
  m.title = detail;
  m.className = `msg ${ok === undefined ? '' : ok ? 'ok' : 'bad'}`;
}

// --- top ---------------------------------------------------------------------------------

function renderStatus() {
  const [text, kind] = fmt.statusLine(model.core, model.state, model.stats);
  // A metered link at 80 % or at its cap is said in the status line too.
  const note = model.core.running ? statusNote(model.state, model.stats) : '';
  $('status').textContent = note ? `${text} ${note}` : text;
  $('status').className = `status ${note && kind === 'ok' ? 'warn' : kind}`;
  // The core's own record of a failed switch (it outlives a reload and covers the switch at
  // start-up), else what this page saw answer its own click.
  const s = model.state;
  const fromCore = s && s.boost_error ? { reason: s.boost_error, pac: s.pac || fmt.pacAddress(s.port) } : null;
  const problem = model.core.running && s && !s.boost && (fromCore || model.boostProblem);
  $('boost-problem').hidden = !problem;
  if (problem) {
    $('status').textContent = 'Boost konnte nicht eingeschaltet werden.';
    $('status').className = 'status bad';
    const { text: why, detail } = fmt.germanMessage(problem.reason);
    $('boost-problem-text').textContent = why;
    $('boost-problem-text').title = detail;
    $('pac-address').textContent = problem.pac;
  }
}

// The core answers a boost command with a toast (its reason when the switch failed) and then
// the state. A state that still differs from the request means the switch failed: its
// message stays in the status line, with the address to set by hand, until the boost is on.
function boostAnswered(s) {
  if (s.boost) model.boostProblem = null;
  if (model.boostAsked === null || !model.boostReason) return;
  if (model.boostAsked && !s.boost) {
    const url = model.boostReason.match(/https?:\/\/\S+/);
    model.boostProblem = {
      reason: model.boostReason,
      pac: url ? url[0].replace(/[.,;]$/, '') : fmt.pacAddress(s.port),
    };
  }
  model.boostAsked = null;
  model.boostReason = '';
}

function renderState(s) {
  model.state = s;
  boostAnswered(s);
  $('boost').checked = !!s.boost;
  // What the core last reported, apart from what a click set on the controls.
  $('top').dataset.boost = String(!!s.boost);
  $('mode').dataset.pmode = s.pmode;
  for (const r of document.querySelectorAll('input[name=mode]')) r.checked = r.value === s.pmode;
  $('version').textContent = `Kern ${s.version}`;
  const server = s.server;
  $('server-host').textContent = server ? server.host : 'keiner';
  const hz = server && server.hetzner;
  $('server-hetzner').textContent = hz
    ? `Hetzner ${hz.type} in ${hz.city}, ${fmt.money(hz.eur_month)}/Monat${server.outdated ? ' – Update verfügbar' : ''}`
    : '';
  $('export').disabled = $('forget').disabled = $('copy').disabled = !server;
  if (!server) $('export-code').value = ''; // a forgotten server's code is no longer shown
  $('first-start').hidden = !!server;
  $('update').disabled = $('delete').disabled = !hz;
  // A failed test never takes the place of the last good result.
  if (s.lasttest && !fmt.speedFailure(s.lasttest)) renderResult(s.lasttest);
  renderAutoUse();
  renderPrimaryChoice();
  // The links' role marks follow the roles at once, not at the next figures.
  if (model.stats) renderLinks(model.stats);
  roles.renderState(s);
  devices.renderState(s);
  rules.renderState(s);
  renderStatus();
}

// The main line's selector: automatic, or one of the links the core reports (a chosen link
// that is not there right now stays listed, so the choice is not lost by redrawing).
function renderPrimaryChoice() {
  const sel = $('primary');
  const want = (model.state && model.state.primary) || '';
  const names = ['', ...((model.stats && model.stats.links) || []).map((l) => l.name)];
  if (want && !names.includes(want)) names.push(want);
  const text = (n) => (n ? labels.get(n) || n : 'automatisch (die schnellste)');
  const shown = [...sel.options].map((o) => `${o.value}=${o.textContent}`).join('\n');
  if (shown !== names.map((n) => `${n}=${text(n)}`).join('\n')) {
    sel.replaceChildren(...names.map((n) => el('option', { value: n, text: text(n) })));
  }
  if (document.activeElement !== sel) sel.value = want;
}

// --- links -------------------------------------------------------------------------------

function linkRow(l) {
  const sw = el('input', { type: 'checkbox', class: 'link-on', 'aria-label': `${l.label} an/aus` });
  sw.addEventListener('change', () => command({ cmd: 'link', name: l.name, on: sw.checked }));
  const swatch = el('span', { class: 'swatch' });
  const tr = el('tr', { 'data-name': l.name },
    el('td', {}, swatch, el('span', { class: 'label' }), el('span', { class: 'role-tag' })),
    el('td', {}, el('span', { class: 'state' }), el('span', { class: 'errmsg' })),
    el('td', { class: 'ping' }),
    el('td', {}, el('div', { class: 'share' }, el('div'))),
    el('td', { class: 'rate' }),
    el('td', {}, el('label', { class: 'switch' }, sw, el('span', { class: 'slider' }))));
  return tr;
}

function renderLinks(stats) {
  const body = $('links').tBodies[0];
  const links = stats.links || [];
  const rows = new Map([...body.rows].map((r) => [r.dataset.name, r]));
  links.forEach((l, i) => {
    labels.set(l.name, l.label);
    let tr = rows.get(l.name);
    if (!tr) tr = linkRow(l);
    rows.delete(l.name);
    if (body.rows[i] !== tr) body.insertBefore(tr, body.rows[i] || null);
    tr.querySelector('.swatch').style.background = chart.colorOf(l.name);
    tr.querySelector('.label').textContent = l.label;
    const mark = linkMark(l, model.state);
    tr.querySelector('.role-tag').textContent = mark.text;
    tr.querySelector('.role-tag').className = `role-tag ${mark.cls}`;
    tr.querySelector('.role-tag').hidden = !mark.text;
    const st = tr.querySelector('.state');
    const shown = fmt.linkState(l, model.state && model.state.boost);
    st.textContent = shown.text;
    st.className = `state ${shown.cls}`;
    const err = fmt.germanMessage(l.msg);
    tr.querySelector('.errmsg').textContent = err.text;
    tr.querySelector('.errmsg').title = err.detail;
    const ping = fmt.pingText(l);
    tr.querySelector('.ping').textContent = ping.text;
    tr.querySelector('.ping').title = ping.title;
    tr.querySelector('.share > div').style.width = `${Math.round((l.share || 0) * 100)}%`;
    tr.querySelector('.rate').textContent = `↓ ${fmt.mbit(l.down)} ↑ ${fmt.mbit(l.up)}`;
    tr.querySelector('.link-on').checked = !!l.on;
  });
  for (const tr of rows.values()) tr.remove();
  $('no-links').hidden = links.length > 0;
  $('tunnels').textContent = fmt.count(stats.tunnels, 'Tunnel', 'Tunnel');
  $('streams').textContent = fmt.count(stats.streams, 'Verbindung', 'Verbindungen');
  // The tunnels carry data while the boost is off too (a speed test): not "bonded" then.
  $('bonded-label').textContent = model.state && model.state.boost ? 'gebündelt' : 'über Tunnel';
  $('bonded-rate').textContent = `↓ ${fmt.mbit(stats.boost_down)} ↑ ${fmt.mbit(stats.boost_up)}`;
  renderPrimaryChoice();
}

function renderStats(stats) {
  model.stats = stats;
  renderLinks(stats);
  roles.renderStats(stats);
  rules.renderStats(stats);
  const values = new Map();
  for (const l of stats.links || []) {
    values.set(`down:${l.name}`, l.down / 1e6);
    values.set(`up:${l.name}`, l.up / 1e6);
  }
  values.set('bonded:down', stats.boost_down / 1e6);
  values.set('bonded:up', stats.boost_up / 1e6);
  history.push(Date.now() / 1000, values);
  chart.update(history, labels);
  // Repairs: offered exactly when the figures say they are needed.
  $('phone-hint').hidden = !stats.phone_waiting;
  $('order-hint').hidden = !stats.order_wrong;
  $('repairs').hidden = !stats.phone_waiting && !stats.order_wrong && !$('repair-msg').textContent;
  renderStatus();
}

// --- speed test --------------------------------------------------------------------------

// An automatic test says that it starts, where and about how much data it uses (on a
// tethered phone that is mobile data); the notice stays in the card until the test ends.
function autoTestStarts(ev) {
  const text = fmt.autoTestNotice(ev, model.state && model.state.lasttest);
  $('speed-auto').textContent = text;
  $('speed-auto').hidden = false;
  toast(text);
}

// The explanation's figure: what the last test used, else what its rates imply.
function renderAutoUse() {
  const text = fmt.autoUseText(model.lastResult || (model.state && model.state.lasttest));
  for (const e of document.querySelectorAll('.auto-use')) e.textContent = text;
}

function renderSpeed(ev) {
  // Only the start says whether the test runs by itself; its progress events do not.
  if (ev.phase === 'start') model.autoTest = !!ev.auto;
  if (ev.phase === 'start' && ev.auto) autoTestStarts(ev);
  if (ev.phase === 'done') {
    model.autoTest = false;
    const failed = fmt.speedFailure(ev);
    $('speed-bar').value = failed ? 0 : 1;
    $('speed-phase').textContent = failed ? 'fehlgeschlagen' : fmt.phaseNames.done;
    $('speed-mbps').textContent = '';
    $('speed-start').disabled = false;
    $('speed-auto').hidden = true;
    // A failed test may have used data too.
    const use = fmt.testBytes(ev) > 0 ? ` ${fmt.dataUse(ev)}.` : '';
    setMsg('speed-msg', failed ? failed + use : '', failed ? false : undefined);
    if (!failed) renderResult(ev);
    return;
  }
  setMsg('speed-msg', '');
  $('speed-start').disabled = true;
  $('speed-phase').textContent = (model.autoTest ? 'automatisch: ' : '') + (fmt.phaseNames[ev.phase] || ev.phase);
  if (ev.phase === 'start') {
    $('speed-bar').value = 0;
    $('speed-mbps').textContent = '';
    return;
  }
  // Download and upload each fill half of the bar.
  const base = ev.phase === 'up' ? 0.5 : 0;
  $('speed-bar').value = ev.phase === 'ping' ? 0 : base + (ev.pct || 0) / 2;
  $('speed-mbps').textContent = ev.phase === 'ping' ? '' : fmt.mbps(ev.mbps || 0);
}

function renderResult(r) {
  if (!r || !r.at) return;
  const body = $('speed-result').tBodies[0];
  body.replaceChildren(...(r.links || []).map((l) =>
    el('tr', {}, el('td', { text: l.label || l.name }), el('td', { text: fmt.mbps(l.down) }),
      el('td', { text: fmt.mbps(l.up) }), el('td', { text: fmt.ms(l.ping) }))));
  $('speed-down').textContent = fmt.mbps(r.down);
  $('speed-up').textContent = fmt.mbps(r.up);
  $('speed-ping').textContent = fmt.ms(r.ping);
  $('speed-result').hidden = false;
  $('speed-at').textContent = `Letzter Test: ${fmt.dateTime(r.at)}${r.bonded ? ', gebündelt' : ', direkt'}${r.auto ? ' (automatisch)' : ''}`;
  $('speed-use').textContent = fmt.dataUse(r);
  model.lastResult = r;
  renderAutoUse();
}

// --- server ------------------------------------------------------------------------------

let offers = [];

function renderQuote(ev) {
  $('quote').disabled = false;
  const list = $('offers');
  list.replaceChildren();
  offers = ev.ok ? ev.options || [] : [];
  setMsg('quote-msg', ev.ok ? '' : ev.msg, ev.ok ? undefined : false);
  offers.forEach((o, i) => {
    const radio = el('input', { type: 'radio', name: 'offer', value: `${o.type}@${o.location}` });
    if (i === 0) radio.checked = true;
    radio.addEventListener('change', showPrice);
    const text = `${o.type} (${o.arch}) in ${o.city}: ${fmt.count(o.cores, 'Kern', 'Kerne')}, ` +
      `${fmt.axisNumber(o.memory)} GB Speicher, ${fmt.axisNumber(o.traffic_tb)} TB Datenvolumen – ` +
      `${fmt.money(o.total, o.currency)} im Monat`;
    list.append(el('li', {}, el('label', {}, radio, ` ${text}`)));
  });
  $('create').disabled = offers.length === 0;
  showPrice();
}

// The price of the chosen offer, shown before the server is set up.
function showPrice() {
  const pick = document.querySelector('input[name=offer]:checked');
  const o = pick && offers.find((x) => `${x.type}@${x.location}` === pick.value);
  $('offer-price').hidden = !o;
  if (!o) return;
  $('offer-price').textContent =
    `Kosten: ${fmt.money(o.total, o.currency)} im Monat (inkl. MwSt.) für ${o.type} in ${o.city}, ` +
    'abgerechnet über das eigene Hetzner-Konto.';
}

function renderSetup(ev) {
  if (ev.step !== undefined) {
    $('setup-bar').value = ev.pct || 0;
    $('setup-step').textContent = ev.step;
    $('setup-step').className = '';
  } else if (ev.error !== undefined) {
    $('setup-step').textContent = fmt.germanMessage(ev.error).text;
    $('setup-step').className = 'msg bad';
    $('create').disabled = offers.length === 0;
  } else if (ev.done) {
    $('setup-bar').value = 100;
    $('setup-step').textContent = 'Server ist eingerichtet.';
    $('setup-step').className = 'msg ok';
  }
}

// --- events ------------------------------------------------------------------------------

function renderCore(ev) {
  model.core = ev;
  if (ev.ending) model.quitting = true; // the app ends (Ctrl-C, a signal or another page)
  $('ended').hidden = !ev.ending;
  $('core-down').hidden = ev.running || model.quitting;
  // Without a core the links, rates and counts are stale: greyed until it reports again.
  document.body.classList.toggle('stale', !ev.running);
  if (!ev.running) {
    $('core-down-text').textContent = fmt.coreEndText(ev.status);
  } else {
    $('fatal').hidden = true;
  }
  renderStatus();
}

const handlers = {
  core: renderCore,
  state: renderState,
  stats: renderStats,
  speed: renderSpeed,
  setup: renderSetup,
  quote: renderQuote,
  toast: (ev) => {
    if (model.boostAsked !== null) model.boostReason = ev.msg;
    toast(ev.msg);
  },
  fatal: (ev) => { $('fatal').textContent = fmt.germanMessage(ev.msg).text; $('fatal').hidden = false; },
  bye: () => { if (model.quitting) $('ended').hidden = false; },
  code: (ev) => { $('export-code').value = ev.code; },
  import: (ev) => {
    setMsg('import-msg', ev.ok ? 'Beitrittscode übernommen: Lumacord nutzt jetzt diesen Server.' : ev.msg, ev.ok);
    if (ev.ok) $('join-code').value = '';
  },
  deleted: (ev) => toast(ev.ok ? 'Server gelöscht.' : ev.msg, ev.ok ? '' : 'bad'),
  role: (ev) => roles.answered(ev),
  usage: (ev) => { roles.notice(ev); toast(ev.msg); renderStatus(); },
  invite: (ev) => devices.invited(ev),
  clients: (ev) => devices.listed(ev),
  revoke: (ev) => devices.revoked(ev),
  rules: (ev) => rules.answered(ev),
  fixphone: (ev) => showRepair(ev),
  fixorder: (ev) => showRepair(ev),
};

function showRepair(ev) {
  $('fixphone').disabled = $('fixorder').disabled = false;
  $('repairs').hidden = false;
  setMsg('repair-msg', ev.msg, ev.ok);
}

// The sections of their own: link roles and usage, the devices, the rules per host.
const ui = {
  command,
  setMsg,
  germanMessage: fmt.germanMessage,
  copyText,
  labelOf: (name) => labels.get(name) || name,
};
const roles = new RoleSection(ui);
const devices = new Devices(ui);
const rules = new RulesEditor(ui);

// The core reports every second; a running core that stays silent for longer than this
// means the app (or the way to it) hangs, even when the stream has not broken.
const silenceMs = 5000;
let lastEvent = Date.now();
let streamUp = false;
let sessionRefused = false;
const showConnection = () => {
  const silent = model.core.running && Date.now() - lastEvent > silenceMs;
  // An app that ended and was started again refuses this page's session: that is said even
  // after the end was announced.
  $('conn').hidden = !sessionRefused && (model.quitting || (streamUp && !silent));
  $('conn').textContent = sessionRefused && !streamUp
    ? 'Die App wurde neu gestartet: diese Seite hat keinen Zugang mehr. lumacord noch einmal starten, um sie zu öffnen.'
    : 'Verbindung zur App verloren – neuer Versuch läuft …';
};
setInterval(showConnection, 1000);

connectEvents({
  onEvent: (ev) => {
    lastEvent = Date.now();
    const h = handlers[ev.ev];
    if (h) h(ev);
    showConnection();
  },
  onConnection: (up, refused) => {
    streamUp = up;
    sessionRefused = !up && refused;
    if (up) lastEvent = Date.now();
    showConnection();
  },
});

// --- controls ----------------------------------------------------------------------------

$('boost').addEventListener('change', async (e) => {
  model.boostAsked = e.target.checked;
  model.boostReason = '';
  // A command the app did not take gets no answer from the core.
  if (await command({ cmd: 'boost', on: e.target.checked })) model.boostAsked = null;
});
$('pac-copy').addEventListener('click', () => copyText($('pac-address').textContent, 'Adresse kopiert.', $('pac-address')));
$('primary').addEventListener('change', (e) => command({ cmd: 'primary', name: e.target.value }));
for (const r of document.querySelectorAll('input[name=mode]')) {
  r.addEventListener('change', () => command({ cmd: 'mode', mode: r.value }));
}
$('speed-start').addEventListener('click', async () => {
  $('speed-start').disabled = true;
  if (await command({ cmd: 'speedtest' })) $('speed-start').disabled = false;
});
$('import').addEventListener('click', () => {
  setMsg('import-msg', 'Prüfe den Beitrittscode …');
  command({ cmd: 'import', code: $('join-code').value });
});
$('export').addEventListener('click', () => command({ cmd: 'export' }));
// Copies text to the clipboard; where the browser does not allow it, the text is selected.
async function copyText(text, done, holder) {
  if (!text) return;
  try {
    await navigator.clipboard.writeText(text);
    toast(done);
  } catch {
    if (holder.select) holder.select();
    else window.getSelection().selectAllChildren(holder);
    toast('Kopieren nicht erlaubt – der Text ist markiert.');
  }
}
$('copy').addEventListener('click', () => copyText($('export-code').value, 'Beitrittscode kopiert.', $('export-code')));
$('forget').addEventListener('click', () => {
  if (confirm('Den Server wirklich vergessen? Ohne Server wird nicht mehr gebündelt.')) {
    command({ cmd: 'forget-server' });
  }
});
$('quote').addEventListener('click', () => {
  $('quote').disabled = true;
  setMsg('quote-msg', 'Lade Angebote …');
  command({ cmd: 'quote', token: $('hz-token').value });
});
$('create').addEventListener('click', () => {
  const pick = document.querySelector('input[name=offer]:checked');
  $('create').disabled = true;
  $('setup-bar').value = 0;
  $('setup-step').textContent = 'Starte …';
  command({ cmd: 'create', token: $('hz-token').value, pick: pick ? pick.value : '' });
});
$('update').addEventListener('click', () => {
  if (confirm('Den Server jetzt aktualisieren? Er wird dafür neu aufgesetzt.')) {
    command({ cmd: 'update-server' });
  }
});
$('delete').addEventListener('click', () => {
  if (confirm('Den Server bei Hetzner wirklich löschen? Das lässt sich nicht rückgängig machen.')) {
    command({ cmd: 'delete-server' });
  }
});
for (const id of ['fixphone', 'fixorder']) {
  $(id).addEventListener('click', () => {
    $(id).disabled = true;
    setMsg('repair-msg', 'Repariere …');
    command({ cmd: id });
  });
}
$('restart-core').addEventListener('click', async () => {
  const err = await restartCore();
  if (err) toast(err, 'bad');
});
setupAutostart({ row: $('autostart-row'), box: $('autostart'), onError: (msg) => toast(msg, 'bad') });
$('quit').addEventListener('click', () => {
  if (!confirm('Lumacord beenden? Die Proxy-Einstellung des Systems wird dabei wiederhergestellt.')) return;
  model.quitting = true;
  command({ cmd: 'quit' });
});
