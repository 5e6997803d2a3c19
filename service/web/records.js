// The newest records, filtered by outcome and port, and their downloads.
import { API, authHeaders, call, errorText, refuseToken } from './api.js';
import { $, cell, localTime, outcomeClass, portLabel, setText } from './format.js';
import { PHASES } from './phases.js';
import { throttled } from './throttle.js';

const RECORDS_THROTTLE_MS = 1000;
const RECORD_TAIL = 200;

let records = [];

export async function loadRecords() {
  const result = await call('GET', API + '/records?tail=' + RECORD_TAIL);
  if (result.status !== 200 || !result.body) {
    if (result.status !== 401) {
      setText($('record-count'), 'Records could not be read: ' + errorText(result));
    }
    return;
  }
  records = (result.body.records || []).slice().reverse(); // newest first
  fillFilter($('filter-outcome'), records.map((r) => r.outcome));
  fillFilter($('filter-port'), records.map((r) => r.port));
  renderRecords();
}

// The filter's choices are the values present; the chosen one stays chosen.
function fillFilter(select, values) {
  const chosen = select.value;
  const wanted = Array.from(new Set(values.filter((v) => v))).sort();
  if (chosen && !wanted.includes(chosen)) {
    wanted.push(chosen);
  }
  const present = Array.from(select.options).slice(1).map((o) => o.value);
  if (present.join('\n') === wanted.join('\n')) {
    return;
  }
  while (select.options.length > 1) {
    select.remove(1);
  }
  for (const value of wanted) {
    select.add(new Option(value, value));
  }
  select.value = chosen;
}

export function renderRecords() {
  const outcome = $('filter-outcome').value;
  const port = $('filter-port').value;
  const shown = records.filter((r) => (!outcome || r.outcome === outcome) && (!port || r.port === port));
  const body = $('record-rows');
  const fresh = document.createDocumentFragment();
  for (const r of shown) {
    const row = document.createElement('tr');
    row.dataset.id = r.id;
    const time = cell(row, 'time');
    time.textContent = localTime(r.time_end);
    time.title = r.time_end;
    const where = cell(row);
    where.textContent = portLabel(r.port, r.slot);
    if (r.port_stable) {
      where.title = r.port_stable;
    }
    const out = cell(row);
    out.innerHTML = '<span class="outcome"></span>';
    out.firstChild.textContent = r.outcome;
    out.firstChild.classList.add(outcomeClass(r.outcome));
    cell(row, 'msg').textContent = r.message || '';
    const phases = r.phase_s || {};
    for (const phase of PHASES) {
      const v = phases[phase];
      cell(row, 'num').textContent = typeof v === 'number' ? v.toFixed(1) : '-';
    }
    fresh.appendChild(row);
  }
  body.replaceChildren(fresh);
  setText($('record-count'), shown.length === records.length
      ? records.length + (records.length === 1 ? ' record' : ' records') +
          (records.length >= RECORD_TAIL ? ' (the last ' + RECORD_TAIL + ')' : '')
      : shown.length + ' of ' + records.length + ' records');
}

// A download goes through fetch so that it carries the token; the browser saves the blob.
export async function download(format, link) {
  const response = await fetch(API + '/records?format=' + format,
      { headers: authHeaders(), cache: 'no-store' }).catch(() => null);
  if (!response || !response.ok) {
    if (response && response.status === 401) {
      refuseToken();
    }
    setText($('record-count'), 'The download failed: ' +
        (response ? 'the station answered ' + response.status : 'the station does not answer') + '.');
    return;
  }
  const blob = await response.blob();
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  const stamp = new Date().toISOString().replace(/[:.]/g, '-');
  a.download = 'stb-update-records-' + stamp + (format === 'csv' ? '.csv' : '.jsonl');
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  link.focus();
}

export const refreshRecords = throttled(loadRecords, RECORDS_THROTTLE_MS);
