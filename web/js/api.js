// The app's two channels: events from /events (Server-Sent Events, replayed on every
// (re)connect) and commands as POST of JSON to /api/command.

// Calls onEvent(event) for every event, onConnection(true|false, refused) when the stream
// opens or breaks. A stream the server closed for good is opened again after a pause, so the
// page recovers by itself once the app is back; `refused` is true when the app answers but no
// longer knows this page's session (it was started again: only a fresh address from lumacord
// opens it).
export function connectEvents({ onEvent, onConnection }) {
  let source = null;
  const open = () => {
    source = new EventSource('/events');
    source.onopen = () => onConnection(true);
    source.onmessage = (m) => {
      let ev;
      try { ev = JSON.parse(m.data); } catch { return; }
      if (ev && typeof ev.ev === 'string') onEvent(ev);
    };
    source.onerror = () => {
      if (source.readyState !== EventSource.CLOSED) {
        onConnection(false, false);
        return;
      }
      source.close();
      sessionRefused().then((refused) => {
        onConnection(false, refused);
        setTimeout(open, 2000);
      });
    };
  };
  open();
}

// Whether the app answers but refuses this page's session cookie.
async function sessionRefused() {
  try {
    const res = await fetch('/js/api.js', { method: 'HEAD', cache: 'no-store', credentials: 'same-origin' });
    return res.status === 403;
  } catch {
    return false;
  }
}

// Sends one command; resolves to an error text, or '' when the app took it.
export async function sendCommand(cmd) {
  return post('/api/command', cmd);
}

export async function restartCore() {
  return post('/api/restart', {});
}

// The login entry ("Mit der Anmeldung starten"), kept by the app itself: resolves to
// {available, enabled} (with "error" where there is none), or to {error} when the app did not
// answer; setAutostart(on) writes or removes it and resolves the same way.
export async function autostart() {
  return fetchJson('/api/autostart', { credentials: 'same-origin' });
}

export async function setAutostart(on) {
  return fetchJson('/api/autostart', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ enabled: on }),
    credentials: 'same-origin',
  });
}

async function fetchJson(path, init) {
  try {
    const res = await fetch(path, init);
    const j = await res.json().catch(() => ({}));
    if (res.ok) return j;
    return { error: j.error || `Fehler ${res.status}` };
  } catch {
    return { error: 'Die App ist nicht erreichbar.' };
  }
}

async function post(path, body) {
  try {
    const res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      credentials: 'same-origin',
    });
    if (res.ok) return '';
    const j = await res.json().catch(() => ({}));
    return j.error || `Fehler ${res.status}`;
  } catch {
    return 'Die App ist nicht erreichbar.';
  }
}
