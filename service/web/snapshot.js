// The station's snapshot: the file, the totals, the controls and one row per channel.
import { API, call, errorText } from './api.js';
import { $, bytes, cell, duration, portLabel, seconds, setText, stateClass } from './format.js';
import { hideLink, restartStream, showLink, stream } from './stream.js';
import { throttled } from './throttle.js';

const SNAPSHOT_THROTTLE_MS = 250; // events refresh the snapshot at most this often

// The snapshot shown last (null before the first).
export const current = { snapshot: null };

export async function loadSnapshot() {
  const result = await call('GET', API + '/station');
  if (result.status === 401) {
    return;
  }
  if (result.status !== 200 || !result.body) {
    showLink('The station does not answer: what this page shows may be out of date. Retrying.');
    return;
  }
  if (stream.up) {
    hideLink();
  } else if (stream.why) {
    showLink(stream.why);
  }
  current.snapshot = result.body;
  render(current.snapshot);
  // Another run of the program numbers its events afresh: follow it from its start.
  if (stream.started && current.snapshot.started && current.snapshot.started !== stream.started) {
    restartStream();
  }
  stream.started = current.snapshot.started || stream.started;
}

export function render(s) {
  const name = s.station || s.host;
  setText($('station-name'), name);
  if (name && document.title !== 'stb-update station ' + name) {
    document.title = 'stb-update station ' + name;
  }
  setText($('host'), s.host);
  setText($('operator'), s.operator || '');
  $('operator-line').hidden = !s.operator;
  setText($('version'), s.version);
  setText($('uptime'), duration(s.uptime_s));
  const state = $('state');
  setText(state, s.state);
  state.className = 'state ' + s.state;

  renderFile(s.file);
  renderTotals(s);
  renderControls(s);
  renderChannels(s.channels || []);
  renderWarnings(Array.isArray(s.warnings) ? s.warnings : []);

  const banner = $('record-banner');
  if (s.record_fault) {
    const n = s.pending_records || 0;
    setText(banner, 'Records cannot be written: ' + s.record_fault + ' ' + n +
        (n === 1 ? ' record waits.' : ' records wait.'));
    banner.hidden = false;
  } else {
    banner.hidden = true;
  }
}

// What the station warns of for as long as it runs (plain HTTP beyond loopback, say): one
// line each.
function renderWarnings(warnings) {
  const banner = $('warning-banner');
  const texts = warnings.filter((w) => typeof w === 'string' && w);
  const shown = Array.from(banner.children).map((p) => p.textContent);
  if (shown.join('\n') !== texts.join('\n')) {
    banner.replaceChildren(...texts.map((text) => {
      const p = document.createElement('p');
      p.className = 'warning';
      p.textContent = text;
      return p;
    }));
  }
  banner.hidden = texts.length === 0;
}

function renderFile(file) {
  $('file-none').hidden = !!file;
  $('file-facts').hidden = !file;
  if (!file) {
    return;
  }
  setText($('file-name'), file.name);
  $('file-name').title = file.path || '';
  setText($('file-size'), bytes(file.size));
  setText($('file-target'), file.target_id);
  setText($('file-crc'), file.image_crc);
  setText($('file-sha'), file.sha256 || '-');
  setText($('file-origin'), fileOrigin(file));
  // Who signed it, when the station checks signatures: "signed by key 1A2B...: fw 3.2.1".
  const signed = !!file.signer_key_id;
  $('file-signer-title').hidden = !signed;
  $('file-signer').hidden = !signed;
  setText($('file-signer'), signed ? signedByText(file) : '');
}

export function signedByText(file) {
  return 'signed by key ' + file.signer_key_id +
      (file.signed_comment ? ': ' + file.signed_comment : '');
}

// Named at the station's start, or uploaded: when, by whom, under which name.
function fileOrigin(file) {
  const up = file.upload;
  if (file.source !== 'uploaded' || !up) {
    return 'named at the start (' + (file.path || file.name) + ')';
  }
  let text = 'uploaded';
  if (up.at) {
    text += ' ' + up.at.replace('T', ' ').replace(/\.\d+Z$|Z$/, ' UTC');
  }
  if (up.by) {
    text += ' by ' + up.by;
  }
  return text;
}

export async function dropUpload() {
  const out = $('upload-result');
  out.className = 'result';
  const result = await call('DELETE', API + '/image', {
    headers: { 'Content-Type': 'application/json' },
  });
  if (result.status === 200) {
    setText(out, 'The upload is dropped.');
  } else if (result.status !== 401) {
    out.className = 'result bad';
    setText(out, 'The upload was not dropped: ' + errorText(result));
  }
  await refreshSnapshot.now();
}

function renderTotals(s) {
  const total = s.total || {};
  setText($('total-boxes'), total.boxes || 0);
  setText($('total-good'), total.good || 0);
  const failed = total.failed || {};
  const kinds = Object.keys(failed).filter((k) => failed[k] > 0).sort();
  const n = kinds.reduce((sum, k) => sum + failed[k], 0);
  setText($('total-failed'), n + (kinds.length ? ' (' + kinds.map((k) => k + ' ' + failed[k]).join(', ') + ')' : ''));
  setText($('total-median'), total.boxes ? seconds(total.median_s) : '-');
  setText($('total-rate'), typeof s.boxes_per_hour === 'number' ? s.boxes_per_hour.toFixed(0) : '-');
  const pending = s.pending_records || 0;
  setText($('records-state'), s.record_fault ? 'not written: ' + pending + ' waiting'
      : pending > 0 ? pending + ' being written' : 'written');
  // The database's state, when the station sends its records to one.
  const db = s.database;
  $('database-label').hidden = !db;
  $('database-state').hidden = !db;
  if (db) {
    const parts = typeof db === 'object'
      ? [db.state || db.status, db.fault || db.error, db.pending > 0 ? db.pending + ' waiting' : '']
      : [String(db)];
    setText($('database-state'), parts.filter((p) => p).join(', ') || '-');
    $('database-state').classList.toggle('fault', !!(db.fault || db.error));
  }
}

function renderControls(s) {
  const idle = s.state === 'idle';
  $('start').disabled = !(idle && s.file);
  $('stop').disabled = s.state !== 'running';
  $('abort').disabled = idle;
  $('file-input').disabled = !idle;
  $('file-pick').classList.toggle('disabled', !idle);
  $('drop').classList.toggle('disabled', !idle);
  $('file-drop').hidden = !(idle && s.file && s.file.source === 'uploaded');
  let note = '';
  if (idle && !s.file) {
    note = 'Load an update file to start.';
  } else if (!idle) {
    note = 'A new file can be loaded once the station is idle.';
  }
  setText($('control-note'), s.state === 'stopping'
      ? 'Stopping: the running updates finish. Abort cuts them off.' : note);
}

// One row per channel, kept between renders so that focus and hover stay where they are.
function renderChannels(channels) {
  const body = $('channel-rows');
  while (body.rows.length > channels.length) {
    body.deleteRow(-1);
  }
  while (body.rows.length < channels.length) {
    const row = body.insertRow();
    const th = document.createElement('th');
    th.scope = 'row';
    th.innerHTML = '<span class="port-name"></span>';
    row.appendChild(th);
    serialCell(row);
    cell(row).innerHTML = '<span class="ch-state"></span>';
    cell(row).innerHTML = '<div class="progress"><progress max="100" value="0"></progress><span></span></div>';
    cell(row, 'time');
    cell(row, 'eta');
    cell(row, 'num good');
    cell(row, 'num failed');
    cell(row, 'msg');
  }
  channels.forEach((ch, i) => {
    const row = body.rows[i];
    row.dataset.index = String(ch.index !== undefined ? ch.index : i);
    row.dataset.slot = ch.slot || '';
    row.dataset.port = ch.port;
    row.dataset.state = ch.state;
    const name = row.cells[0].firstChild;
    setText(name, portLabel(ch.port, ch.slot));
    renderSerial(row, ch);
    const stable = ch.stable || '';
    if (stable) {
      name.title = stable;
    } else {
      name.removeAttribute('title');
    }
    const state = row.cells[2].firstChild;
    setText(state, ch.words || ch.state);
    state.className = 'ch-state ' + stateClass(ch.state);
    state.title = ch.last_message || '';
    showPercent(row, barPercent(ch));
    setText(row.cells[4], seconds(ch.box_s));
    setText(row.cells[5], ch.state === 'sending' ? seconds(ch.eta_s) : '');
    setText(row.cells[6], ch.good);
    setText(row.cells[7], ch.failed);
    setText(row.cells[8], ch.last_message || '');
  });
}

// A row's serial: the one its box has, and a field that takes the next as a scanner types it
// (the text, then Enter). The field is never filled in by the snapshot: a scan in progress
// must not be overwritten.
function serialCell(row) {
  const td = cell(row, 'serial');
  const field = document.createElement('input');
  field.type = 'text';
  field.className = 'serial-field';
  field.autocomplete = 'off';
  field.spellcheck = false;
  field.maxLength = 64;
  field.enterKeyHint = 'send';
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      sendSerial(row);
    }
  });
  const now = document.createElement('span');
  now.className = 'serial-now mono';
  const result = document.createElement('span');
  result.className = 'serial-result';
  result.setAttribute('role', 'status');
  td.append(field, now, result);
}

function renderSerial(row, ch) {
  const field = row.querySelector('.serial-field');
  const label = portLabel(ch.port, ch.slot);
  field.setAttribute('aria-label', 'Serial for ' + label);
  field.placeholder = ch.serial_wanted ? 'scan serial' : 'serial';
  row.classList.toggle('wants-serial', !!ch.serial_wanted);
  const now = row.querySelector('.serial-now');
  setText(now, ch.serial ? ch.serial + (ch.repeat_of ? ' (repeat)' : '') : '');
  if (ch.repeat_of) {
    now.title = 'Already updated: record ' + ch.repeat_of;
  } else {
    now.removeAttribute('title');
  }
}

// The same route as any script's: the channel by its slot name, else by its index.
async function sendSerial(row) {
  const field = row.querySelector('.serial-field');
  const out = row.querySelector('.serial-result');
  const text = field.value.replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, '');
  if (!text) {
    out.className = 'serial-result bad';
    setText(out, 'Type or scan a serial first.');
    return;
  }
  const index = Number(row.dataset.index);
  const name = row.dataset.slot || String(index);
  out.className = 'serial-result';
  setText(out, 'sending ' + text + '...');
  const result = await call('POST', API + '/channels/' + encodeURIComponent(name) + '/serial', {
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ serial: text }),
  });
  if (result.status === 200) {
    const channel = result.body ? result.body.channel : undefined;
    if (typeof channel === 'number' && channel !== index) {
      out.className = 'serial-result bad';
      setText(out, text + ' went to channel ' + channel + ', not this row.');
    } else {
      out.className = 'serial-result good';
      setText(out, 'taken: ' + text);
    }
    // A scan that came in meanwhile stays.
    if (field.value.replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, '') === text) {
      field.value = '';
    }
  } else if (result.status !== 401) {
    out.className = 'serial-result bad';
    setText(out, text + ' was not taken: ' + errorText(result));
    // The next scan replaces the refused text.
    if (document.activeElement === field) {
      field.select();
    }
  }
  await refreshSnapshot.now();
}

// No box being updated shows an empty bar: a full one would say one was.
function barPercent(ch) {
  if (ch.state === 'sending' || ch.state === 'flashing') {
    return ch.percent || 0;
  }
  if (ch.state === 'ok') {
    return 100;
  }
  if (ch.state === 'failed' || ch.state === 'digest') {
    return ch.percent || 0;
  }
  return 0;
}

function showPercent(row, percent) {
  const bar = row.cells[3].querySelector('progress');
  const label = row.cells[3].querySelector('span');
  bar.value = percent;
  setText(label, percent + ' %');
}

export const refreshSnapshot = throttled(loadSnapshot, SNAPSHOT_THROTTLE_MS);
