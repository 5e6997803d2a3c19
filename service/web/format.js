// How the page writes numbers, times and states, and the small DOM helpers every part uses.

const RUNNING_STATES = new Set(['searching', 'digest', 'sending', 'flashing']);

export const $ = (id) => document.getElementById(id);

export function seconds(s) {
  return typeof s === 'number' && s >= 0 ? s.toFixed(1) + ' s' : '';
}

export function duration(s) {
  if (typeof s !== 'number' || s < 0) {
    return '-';
  }
  const total = Math.floor(s);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const sec = total % 60;
  if (h > 0) {
    return h + ' h ' + String(m).padStart(2, '0') + ' min';
  }
  if (m > 0) {
    return m + ' min ' + String(sec).padStart(2, '0') + ' s';
  }
  return sec + ' s';
}

export function bytes(n) {
  const text = Number(n).toLocaleString('en-US') + ' bytes';
  return n >= 1024 ? text + ' (' + (n / 1024).toFixed(1) + ' KiB)' : text;
}

export function localTime(iso) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) {
    return iso || '';
  }
  const p = (v) => String(v).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' +
      p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
}

// The colour class of a channel state; its words always go with it.
export function stateClass(state) {
  if (RUNNING_STATES.has(state)) {
    return 'running';
  }
  if (state === 'ok') {
    return 'ok';
  }
  if (state === 'failed' || state === 'port-lost') {
    return 'failed';
  }
  if (state === 'remove-box' || state === 'port-missing' || state === 'port-in-use' ||
      state === 'port-denied') {
    return 'port';
  }
  return 'waiting';
}

export function outcomeClass(outcome) {
  if (outcome === 'ok') {
    return 'ok';
  }
  return outcome === 'stopped' ? 'stopped' : 'failed';
}

export function portLabel(port, slot) {
  return slot ? slot + ' (' + port + ')' : port;
}

export function setText(el, text) {
  const value = text === null || text === undefined ? '' : String(text);
  if (el.textContent !== value) {
    el.textContent = value;
  }
}

export function cell(row, className) {
  const td = document.createElement('td');
  if (className) {
    td.className = className;
  }
  row.appendChild(td);
  return td;
}
