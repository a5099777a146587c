// The app's two channels: events from /events (Server-Sent Events, replayed on every
// (re)connect) and commands as POST of JSON to /api/command.

// Calls onEvent(event) for every event, onConnection(true|false) when the stream opens or
// breaks. A stream the server closed for good (the app restarted, the token is stale) is
// opened again after a pause, so the page recovers by itself once the app is back.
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
      onConnection(false);
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        setTimeout(open, 2000);
      }
    };
  };
  open();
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
