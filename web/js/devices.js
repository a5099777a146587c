// The devices that share the server: invite one by name (its join code shown once), the list
// with last use and open sessions, revoke with a confirmation. Only the owner's code may do
// this; the core's German error says so otherwise.
import { $, el } from './dom.js';

const nf0 = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 0 });

// When a device last connected (Unix seconds; 0: never).
export function lastUse(seconds) {
  if (!(seconds > 0)) return 'noch nie verbunden';
  const at = new Date(seconds * 1000).toLocaleString('de-DE', { dateStyle: 'medium', timeStyle: 'short' });
  return `zuletzt verbunden ${at}`;
}

export const sessionsText = (n) =>
  n === 1 ? '1 offene Sitzung' : `${nf0.format(n)} offene Sitzungen`;

// ui: { command, setMsg(id, msg, ok), copyText(text, done, holder) }.
export class Devices {
  constructor(ui) {
    this.ui = ui;
    this.host = null;      // the server the list belongs to
    this.inviting = null;  // the name this page invited and the core has not answered yet
    this.revoking = null;
    $('invite').addEventListener('click', () => this.invite());
    $('invite-name').addEventListener('keydown', (e) => { if (e.key === 'Enter') this.invite(); });
    $('invite-copy').addEventListener('click', () =>
      this.ui.copyText($('invite-code').value, 'Beitrittscode kopiert.', $('invite-code')));
    $('invite-done').addEventListener('click', () => this.dismiss());
    $('devices-refresh').addEventListener('click', () => this.refresh());
  }

  renderState(state) {
    const host = state.server ? state.server.host : null;
    $('invite').disabled = $('invite-name').disabled = $('devices-refresh').disabled = !host;
    $('devices-none').hidden = !!host;
    if (host === this.host) return;
    // Another server (or none): the list and a shown code were the old one's.
    this.host = host;
    this.dismiss();
    $('devices-list').replaceChildren();
    $('no-devices').hidden = true;
    this.ui.setMsg('devices-msg', '');
    if (host) this.refresh();
  }

  refresh() {
    if (!this.host) return;
    this.ui.command({ cmd: 'clients' });
  }

  invite() {
    const name = $('invite-name').value.trim();
    if (!name) {
      this.ui.setMsg('devices-msg', 'Bitte einen Namen für das Gerät eingeben, etwa „Anna“.', false);
      return;
    }
    this.inviting = name;
    $('invite').disabled = true;
    this.ui.setMsg('devices-msg', `Lade „${name}“ ein …`);
    this.ui.command({ cmd: 'invite', name }).then((err) => {
      if (err) this.invited({ ok: false, error: err });
    });
  }

  // The core's answer to an invitation. The code is shown only on the page that asked.
  invited(ev) {
    if (this.inviting === null) return;
    const name = this.inviting;
    this.inviting = null;
    $('invite').disabled = !this.host;
    if (!ev.ok) {
      this.ui.setMsg('devices-msg', ev.error, false);
      return;
    }
    this.ui.setMsg('devices-msg', `„${ev.name || name}“ ist eingeladen.`, true);
    $('invite-name').value = '';
    $('invite-for').textContent = ev.name || name;
    $('invite-code').value = ev.code;
    $('invite-box').hidden = false;
    this.refresh();
  }

  // Closes the shown code: it is gone from the page then.
  dismiss() {
    $('invite-code').value = '';
    $('invite-for').textContent = '';
    $('invite-box').hidden = true;
  }

  listed(ev) {
    if (!ev.ok) {
      this.ui.setMsg('devices-msg', ev.error, false);
      return;
    }
    const list = ev.clients || [];
    $('devices-list').replaceChildren(...list.map((c) => this.item(c)));
    $('no-devices').hidden = list.length > 0;
  }

  item(c) {
    const revoke = el('button', { type: 'button', class: 'danger revoke', text: 'Widerrufen',
      'aria-label': `${c.name} widerrufen` });
    revoke.addEventListener('click', () => this.revoke(c.name));
    return el('li', { 'data-name': c.name },
      el('strong', { class: 'device-name', text: c.name }),
      el('span', { class: 'device-last hint', text: lastUse(c.last) }),
      el('span', { class: 'device-sessions', text: sessionsText(c.sessions) }), revoke);
  }

  revoke(name) {
    if (!confirm(`„${name}“ wirklich widerrufen? Seine Verbindungen enden sofort, und sein Beitrittscode gilt nicht mehr.`)) return;
    this.revoking = name;
    this.ui.setMsg('devices-msg', `Widerrufe „${name}“ …`);
    this.ui.command({ cmd: 'revoke', name });
  }

  revoked(ev) {
    const name = this.revoking;
    this.revoking = null;
    if (!ev.ok) {
      this.ui.setMsg('devices-msg', ev.error, false);
      return;
    }
    this.ui.setMsg('devices-msg', name ? `„${name}“ ist widerrufen.` : 'Das Gerät ist widerrufen.', true);
    this.refresh();
  }
}
