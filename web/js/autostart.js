// "Mit der Anmeldung starten": a checkbox that shows whether the user's login entry exists and
// writes or removes it through the app. Hidden where the app has no login entry (the Mac).
import { autostart, setAutostart } from './api.js';

// row: the label around box; onError(text) reports a failed change.
export function setupAutostart({ row, box, onError }) {
  const show = (r) => {
    if (r.available === undefined) return; // the app did not answer: keep what is shown
    row.hidden = !r.available;
    box.checked = !!r.enabled;
  };
  const refresh = async () => show(await autostart());
  box.addEventListener('change', async () => {
    const want = box.checked;
    box.disabled = true;
    const r = await setAutostart(want);
    box.disabled = false;
    if (r.error) {
      onError(r.error);
      await refresh(); // the entry as it is now, not as the box was clicked
      return;
    }
    show(r);
  });
  // Someone may have removed the entry meanwhile (the desktop's own settings).
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && !box.disabled) refresh();
  });
  refresh();
}
