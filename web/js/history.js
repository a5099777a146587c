// A bounded history of rates: one sample per "stats" event, at most `capacity` samples, so
// the page's memory stays the same however long it is open.
export class RateHistory {
  constructor(capacity = 120) {
    this.capacity = capacity;
    this.times = [];
    this.series = new Map(); // key -> array of values, aligned with times
  }

  // Adds one sample: t in seconds, values a Map key -> number. Keys missing from values get
  // null (a gap); keys never seen before are filled with null backwards.
  push(t, values) {
    for (const key of values.keys()) {
      if (!this.series.has(key)) this.series.set(key, new Array(this.times.length).fill(null));
    }
    this.times.push(t);
    for (const [key, arr] of this.series) arr.push(values.has(key) ? values.get(key) : null);
    if (this.times.length > this.capacity) {
      const drop = this.times.length - this.capacity;
      this.times.splice(0, drop);
      for (const [key, arr] of this.series) {
        arr.splice(0, drop);
        if (arr.every((v) => v === null)) this.series.delete(key);
      }
    }
  }

  keys() { return [...this.series.keys()]; }
  values(key) { return this.series.get(key) || []; }
  get length() { return this.times.length; }
}
