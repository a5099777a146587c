// The rules per host: an ordered list edited in the page and sent whole ("rules" replaces the
// core's list). The core checks every rule; its German message names the bad rule by
// position, and the page shows it at that rule.
import { $, el } from './dom.js';

export const maxRules = 200;

// What each way does, in one line.
export function wayExplained(way, linkLabel) {
  if (way === 'direct') {
    return 'Direkt: wie bei ausgeschaltetem Boost, nie über den eigenen Server. Der Browser ' +
      'fragt Lumacord dafür gar nicht erst.';
  }
  if (way === 'bond') {
    return 'Bündeln: immer über alle Leitungen und den eigenen Server, sobald Tunnel stehen – ' +
      'auch im Modus Hauptleitung.';
  }
  if (way.startsWith('link:')) {
    const name = linkLabel || way.slice(5) || '…';
    return `Nur über die Leitung ${name}; solange sie nicht nutzbar ist, wie es der Modus vorsieht.`;
  }
  return '';
}

// The position (from 0) of the rule a message of the core names ("Regel 3 …"), or -1.
export function badRulePosition(error, count) {
  const m = /\bRegel (\d+)\b/.exec(String(error || ''));
  if (!m) return -1;
  const i = Number(m[1]) - 1;
  return i >= 0 && i < count ? i : -1;
}

const sameRules = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const wire = (rules) => rules.map((r) => ({ host: r.host.trim(), way: r.way }));

// ui: { command, setMsg(id, msg, ok), germanMessage, labelOf(name) }.
export class RulesEditor {
  constructor(ui) {
    this.ui = ui;
    this.stored = [];  // the core's list, as the last state event carried it
    this.base = [];    // the core's list the edits started from
    this.draft = [];   // [{host, way, error}] as edited here
    this.dirty = false;
    this.saving = false;
    this.links = [];   // names of the links the core reports
    $('rule-add').addEventListener('click', () => this.add());
    $('rules-save').addEventListener('click', () => this.save());
    $('rules-reset').addEventListener('click', () => {
      this.ui.setMsg('rules-msg', '');
      this.reset();
    });
  }

  renderState(state) {
    this.stored = Array.isArray(state.rules) ? state.rules : [];
    if (!this.dirty && !this.saving) {
      this.reset();
    } else if (!this.saving && !sameRules(this.base, this.stored)) {
      // Changed elsewhere (another page, a program) while edited here: said, not overwritten.
      this.ui.setMsg('rules-msg', 'Die Regeln wurden inzwischen anderswo geändert: „Verwerfen“ ' +
        'zeigt die neuen, „Speichern“ ersetzt sie durch die hier bearbeiteten.', false);
    }
  }

  renderStats(stats) {
    const names = ((stats && stats.links) || []).map((l) => l.name);
    if (names.join('\n') === this.links.join('\n')) return;
    this.links = names;
    for (const li of $('rules-list').children) this.fillLinks(li);
  }

  // Back to the core's list, edits dropped.
  reset() {
    this.base = this.stored;
    this.draft = this.stored.map((r) => ({ host: r.host, way: r.way, error: '' }));
    this.dirty = false;
    this.render();
  }

  changed() {
    this.dirty = !sameRules(wire(this.draft), this.stored);
    $('rules-save').disabled = !this.dirty || this.saving;
    $('rules-reset').disabled = !this.dirty;
    $('rule-add').disabled = this.draft.length >= maxRules;
  }

  add() {
    if (this.draft.length >= maxRules) return;
    this.draft.push({ host: '', way: 'direct', error: '' });
    this.render();
    const items = $('rules-list').children;
    items[items.length - 1].querySelector('.rule-host').focus();
  }

  move(i, by) {
    const j = i + by;
    if (j < 0 || j >= this.draft.length) return;
    [this.draft[i], this.draft[j]] = [this.draft[j], this.draft[i]];
    this.render();
    $('rules-list').children[j].querySelector(by < 0 ? '.rule-up' : '.rule-down').focus();
  }

  remove(i) {
    this.draft.splice(i, 1);
    this.render();
  }

  async save() {
    this.saving = true;
    this.changed();
    for (const r of this.draft) r.error = '';
    this.render();
    this.ui.setMsg('rules-msg', 'Speichere die Regeln …');
    const err = await this.ui.command({ cmd: 'rules', rules: wire(this.draft) });
    if (err) this.answered({ ok: false, error: err });
  }

  // The core's answer to this page's list.
  answered(ev) {
    if (!this.saving) return;
    this.saving = false;
    if (ev.ok) {
      this.dirty = false;
      this.reset();
      this.ui.setMsg('rules-msg', 'Regeln gespeichert: Sie gelten ab der nächsten Verbindung.', true);
      return;
    }
    // The core's check speaks German and quotes the pattern: shown as it is (a pattern may
    // hold words that would read as an English cause).
    const text = String(ev.error || 'Die Regeln wurden nicht gespeichert.');
    const at = badRulePosition(ev.error, this.draft.length);
    if (at >= 0) this.draft[at].error = text;
    this.render();
    this.ui.setMsg('rules-msg', at >= 0 ? `Nicht gespeichert: Regel ${at + 1} ist fehlerhaft.` : text, false);
  }

  render() {
    const list = $('rules-list');
    list.replaceChildren(...this.draft.map((r, i) => this.item(r, i)));
    $('no-rules').hidden = this.draft.length > 0;
    this.changed();
  }

  item(r, i) {
    const n = this.draft.length;
    const host = el('input', { type: 'text', class: 'rule-host', autocomplete: 'off', spellcheck: 'false',
      placeholder: 'example.com, *.example.com oder 10.0.0.0/8', 'aria-label': `Host von Regel ${i + 1}` });
    host.value = r.host;
    const way = el('select', { class: 'rule-way', 'aria-label': `Weg von Regel ${i + 1}` },
      el('option', { value: 'direct', text: 'direkt' }), el('option', { value: 'bond', text: 'bündeln' }),
      el('option', { value: 'link', text: 'über Leitung' }));
    way.value = r.way.startsWith('link:') ? 'link' : r.way;
    const link = el('select', { class: 'rule-link', 'aria-label': `Leitung von Regel ${i + 1}` });
    const button = (cls, text, label, disabled) => {
      const b = el('button', { type: 'button', class: cls, text, 'aria-label': label, title: label });
      b.disabled = disabled;
      return b;
    };
    const up = button('rule-up', '↑', `Regel ${i + 1} nach oben`, i === 0);
    const down = button('rule-down', '↓', `Regel ${i + 1} nach unten`, i === n - 1);
    const del = button('rule-delete danger', '✕', `Regel ${i + 1} löschen`, false);
    const explain = el('p', { class: 'rule-explain hint' });
    const error = el('p', { class: 'rule-error msg bad', role: 'alert', text: r.error });
    error.hidden = !r.error;
    const li = el('li', { class: `rule${r.error ? ' bad' : ''}` },
      el('div', { class: 'rule-row' }, el('span', { class: 'rule-pos', text: `${i + 1}.` }), host, way, link,
        el('span', { class: 'rule-moves' }, up, down, del)),
      explain, error);
    li.dataset.index = String(i);
    const edited = () => {
      r.error = '';
      error.hidden = true;
      li.classList.remove('bad');
      this.explain(li, r);
      this.changed();
    };
    host.addEventListener('input', () => { r.host = host.value; edited(); });
    way.addEventListener('change', () => {
      if (way.value === 'link') {
        const current = r.way.startsWith('link:') ? r.way : `link:${this.links[0] || ''}`;
        r.way = current;
      } else {
        r.way = way.value;
      }
      this.fillLinks(li);
      edited();
    });
    link.addEventListener('change', () => { r.way = `link:${link.value}`; edited(); });
    up.addEventListener('click', () => this.move(i, -1));
    down.addEventListener('click', () => this.move(i, 1));
    del.addEventListener('click', () => this.remove(i));
    li.rule = r;
    this.fillLinks(li);
    this.explain(li, r);
    return li;
  }

  // The link selector of a rule: every link the core reports, and the rule's own link when it
  // is not among them (so a rule for a link that is away keeps it).
  fillLinks(li) {
    const r = li.rule;
    const sel = li.querySelector('.rule-link');
    const isLink = r.way.startsWith('link:');
    sel.hidden = !isLink;
    const want = isLink ? r.way.slice(5) : '';
    const names = [...this.links];
    if (want && !names.includes(want)) names.push(want);
    sel.replaceChildren(...names.map((name) => el('option', {
      value: name,
      text: this.links.includes(name) ? this.ui.labelOf(name) : `${name} (nicht da)`,
    })));
    sel.value = want;
  }

  explain(li, r) {
    const name = r.way.startsWith('link:') ? r.way.slice(5) : '';
    li.querySelector('.rule-explain').textContent = wayExplained(r.way, name && this.ui.labelOf(name));
  }
}
