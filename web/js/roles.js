// Link roles and this month's data usage: each link's role (normal, "Reserve", "getaktet" with
// a cap), its usage as a bar against the cap, the 80 % notice and the reached cap.
//
// The core keeps caps in MB (10^6 bytes) and counts bytes; the page speaks GB (1 GB = 1.000 MB)
// and converts both ways.
import { $, el } from './dom.js';

export const roleNames = { normal: 'normal', backup: 'Reserve', metered: 'getaktet' };
const roleOrder = ['normal', 'backup', 'metered'];

const sig3 = new Intl.NumberFormat('de-DE', { maximumSignificantDigits: 3 });
const gbNf = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 3 });
const pctNf = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 0 });

// A byte count in decimal units with three significant digits ("12,3 MB"), so the figure is
// within 0,5 % of the count.
export function bytes(n) {
  const v = Math.max(0, Math.round(Number(n) || 0));
  if (v < 1e3) return `${sig3.format(v)} Byte`;
  for (const [unit, size] of [['kB', 1e3], ['MB', 1e6], ['GB', 1e9]]) {
    // 999.700 bytes round to 1.000 kB: the next unit takes them.
    const r = Number((v / size).toPrecision(3));
    if (r < 1000) return `${sig3.format(r)} ${unit}`;
  }
  return `${sig3.format(Number((v / 1e12).toPrecision(3)))} TB`;
}

// A cap in MB as the page shows it, in GB: 2500 → "2,5 GB".
export const capText = (capMb) => `${gbNf.format(capMb / 1000)} GB`;

// The cap a user typed in GB ("2,5", "0,01", "20"), in whole MB for the core's cap_mb; or the
// reason it is no number.
export function parseCapGb(text) {
  const t = String(text).trim().replace(/\s*GB$/i, '');
  // German: a comma for decimals, dots only as thousands separators ("1.000" or "1.000,5").
  if (!/^(\d{1,3}(\.\d{3})+|\d+)(,\d+)?$/.test(t) && !/^\d*,\d+$/.test(t)) {
    return { error: 'Bitte die Obergrenze als Zahl in GB eingeben, etwa 2,5.' };
  }
  const gb = Number(t.replace(/\./g, '').replace(',', '.'));
  return { mb: Math.round(gb * 1000) };
}

// What the page knows of one link's role and usage. The role comes from the state's roles
// (what the core keeps), else from the link's own figure.
export function usageOf(link, state) {
  const entry = (state && state.roles && state.roles[link.name]) || null;
  const role = entry ? entry.role : link.role || 'normal';
  const capMb = role === 'metered' && entry ? entry.cap_mb : 0;
  const used = Number(link.month_bytes) || 0;
  let level = '';
  if (capMb > 0 && used >= capMb * 1e6) level = 'full';
  else if (capMb > 0 && used >= capMb * 8e5) level = 'warn';
  return { role, capMb, bytes: used, fraction: capMb > 0 ? used / (capMb * 1e6) : 0, level };
}

// The figure beside a link's bar.
export function usageText(u) {
  if (!(u.capMb > 0)) return `Diesen Monat ${bytes(u.bytes)}`;
  return `${bytes(u.bytes)} von ${capText(u.capMb)} (${pctNf.format(Math.floor(u.fraction * 100))} %)`;
}

// The notice at a link: the reached cap, else the 80 % notice (the core's own text when this
// page received it for that cap, else the page's).
export function noticeText(u, coreMsg) {
  if (u.level === 'full') {
    return `Obergrenze von ${capText(u.capMb)} erreicht: Die Leitung dient bis zum Monatsende nur noch als Reserve.`;
  }
  if (u.level === 'warn') return coreMsg || `80 % der Obergrenze von ${capText(u.capMb)} verbraucht.`;
  return '';
}

// The part of the status line about caps ('' when no metered link is at 80 % or more).
export function statusNote(state, stats) {
  const parts = [];
  for (const l of (stats && stats.links) || []) {
    const u = usageOf(l, state);
    if (u.level === 'full') parts.push(`${l.label || l.name}: Obergrenze erreicht, nur noch Reserve.`);
    else if (u.level === 'warn') parts.push(`${l.label || l.name}: 80 % der Obergrenze verbraucht.`);
  }
  return parts.join(' ');
}

// The section "Rollen und Datenvolumen": one block per link. ui: { command, germanMessage }.
export class RoleSection {
  constructor(ui) {
    this.ui = ui;
    this.list = $('roles-list');
    this.state = null;
    this.links = [];
    this.drafts = new Map(); // link → role picked in the page and not yet applied
    this.asked = '';         // the link of the role command the core has not answered yet
    this.notices = new Map(); // link → { capMb, msg } of the core's 80 % notice
  }

  renderState(state) {
    this.state = state;
    this.render();
  }

  renderStats(stats) {
    this.links = (stats && stats.links) || [];
    this.render();
  }

  // The core's 80 % notice: kept for its link and cap.
  notice(ev) {
    this.notices.set(ev.link, { capMb: ev.cap_mb, msg: ev.msg });
    this.render();
  }

  // The core's answer to this page's role command.
  answered(ev) {
    const row = this.row(this.asked);
    if (row) {
      const m = row.querySelector('.role-msg');
      m.textContent = ev.ok ? '' : this.ui.germanMessage(ev.error).text;
      m.hidden = !!ev.ok;
      if (ev.ok) {
        this.drafts.delete(this.asked);
        row.querySelector('.cap').dataset.dirty = '';
      }
    }
    this.asked = '';
    this.render();
  }

  row(name) {
    return [...this.list.children].find((r) => r.dataset.name === name) || null;
  }

  ask(name, role, capMb) {
    const cmd = { cmd: 'role', link: name, role };
    if (role === 'metered') cmd.cap_mb = capMb;
    this.asked = name;
    this.ui.command(cmd);
  }

  block(l) {
    const pick = el('select', { class: 'role-pick', 'aria-label': `Rolle von ${l.label}` },
      ...roleOrder.map((r) => el('option', { value: r, text: roleNames[r] })));
    const cap = el('input', { type: 'text', class: 'cap', inputmode: 'decimal', autocomplete: 'off',
      'aria-label': `Obergrenze von ${l.label} in GB`, placeholder: 'z. B. 2,5' });
    const set = el('button', { type: 'button', class: 'cap-set', text: 'Übernehmen' });
    const msg = el('p', { class: 'role-msg msg bad', role: 'status' });
    msg.hidden = true;
    const row = el('div', { class: 'role-row', 'data-name': l.name },
      el('div', { class: 'role-head' }, el('strong', { class: 'role-label' }), pick,
        el('span', { class: 'cap-box' }, el('label', {}, 'Obergrenze ', cap, ' GB'), set)),
      el('p', { class: 'cap-hint hint', text: 'Der Kern rechnet in MB: 1 GB = 1.000 MB (10⁹ Byte).' }),
      el('div', { class: 'usage' }, el('div', { class: 'usage-bar' }, el('div')),
        el('span', { class: 'usage-text' })),
      el('p', { class: 'usage-note' }), msg);
    const apply = () => {
      const parsed = parseCapGb(cap.value);
      if (parsed.error) {
        msg.textContent = parsed.error;
        msg.hidden = false;
        return;
      }
      this.ask(l.name, 'metered', parsed.mb);
    };
    pick.addEventListener('change', () => {
      msg.hidden = true;
      if (pick.value === 'metered') {
        // A cap is needed first: the role is set with it.
        this.drafts.set(l.name, 'metered');
        this.render();
        cap.focus();
        return;
      }
      this.drafts.delete(l.name);
      this.ask(l.name, pick.value);
    });
    cap.addEventListener('input', () => { cap.dataset.dirty = '1'; });
    cap.addEventListener('keydown', (e) => { if (e.key === 'Enter') apply(); });
    set.addEventListener('click', apply);
    return row;
  }

  render() {
    const links = this.links;
    $('roles').hidden = links.length === 0;
    const rows = new Map([...this.list.children].map((r) => [r.dataset.name, r]));
    links.forEach((l, i) => {
      let row = rows.get(l.name);
      if (!row) row = this.block(l);
      rows.delete(l.name);
      if (this.list.children[i] !== row) this.list.insertBefore(row, this.list.children[i] || null);
      this.fill(row, l);
    });
    for (const r of rows.values()) r.remove();
  }

  fill(row, l) {
    const u = usageOf(l, this.state);
    row.querySelector('.role-label').textContent = l.label || l.name;
    const pick = row.querySelector('.role-pick');
    const shown = this.drafts.get(l.name) || u.role;
    if (document.activeElement !== pick) pick.value = shown;
    const metered = pick.value === 'metered';
    row.querySelector('.cap-box').hidden = !metered;
    row.querySelector('.cap-hint').hidden = !metered;
    const cap = row.querySelector('.cap');
    if (!cap.dataset.dirty && document.activeElement !== cap) {
      cap.value = u.capMb > 0 ? capText(u.capMb).replace(' GB', '') : '';
    }
    const bar = row.querySelector('.usage-bar');
    bar.hidden = !(u.capMb > 0);
    bar.className = `usage-bar ${u.level}`;
    bar.firstElementChild.style.width = `${Math.min(100, u.fraction * 100)}%`;
    row.querySelector('.usage-text').textContent = usageText(u);
    const kept = this.notices.get(l.name);
    const note = row.querySelector('.usage-note');
    note.textContent = noticeText(u, kept && kept.capMb === u.capMb ? kept.msg : '');
    note.className = `usage-note ${u.level}`;
    note.hidden = !note.textContent;
  }
}

// The mark beside a link's name in the links table: its role, and a reached cap or 80 %.
export function linkMark(l, state) {
  const u = usageOf(l, state);
  if (u.level === 'full') return { text: 'Obergrenze erreicht', cls: 'full' };
  if (u.level === 'warn') return { text: 'getaktet, 80 %', cls: 'warn' };
  if (u.role !== 'normal') return { text: roleNames[u.role] || u.role, cls: '' };
  return { text: '', cls: '' };
}
