// The few DOM helpers every part of the page uses.
export const $ = (id) => document.getElementById(id);

// A new element: attrs sets "class", "text" (its text) and any attribute; children follow.
export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}
