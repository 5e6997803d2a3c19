// The station's web page: renders the station's snapshot, follows its event stream and calls its
// verbs, all through the public API (whatever the page does, a script can do the same way).
'use strict';

(() => {
  const API = '/api/v1';
  const TOKEN_KEY = 'stb-update-token';
  const SNAPSHOT_THROTTLE_MS = 250; // events refresh the snapshot at most this often
  const RECORDS_THROTTLE_MS = 1000;
  const CHARTS_THROTTLE_MS = 5000;
  const POLL_MS = 5000; // the snapshot is also fetched this often: uptime, a quiet stream
  const RETRY_MS = [500, 1000, 2000, 4000]; // stream reconnects back off to the last one
  const SILENCE_MS = 40000; // a stream silent this long is taken for dead
  const RECORD_TAIL = 200;
  const SHIFT_HOURS = 8;
  const CHART_PAGES = 20; // at most this many pages of 1000 records for the charts
  const MAX_IMAGE = 4194304; // what the service takes
  const PHASES = ['search', 'digest', 'stream', 'flash'];
  const RUNNING_STATES = new Set(['searching', 'digest', 'sending', 'flashing']);
  const BOX_STATES = new Set(['digest', 'sending', 'flashing']); // a box is being updated
  const COLOURS = { blue: '#1f5fbf', green: '#1e8e3e', red: '#c62828', amber: '#f5a623' };

  const $ = (id) => document.getElementById(id);

  let token = sessionStorage.getItem(TOKEN_KEY) || '';
  let snapshot = null;
  let records = [];
  let started = false;
  let pollTimer = null;
  const charts = {};

  // --- Requests --------------------------------------------------------------------------------

  function authHeaders(extra) {
    const headers = Object.assign({}, extra || {});
    if (token) {
      headers.Authorization = 'Bearer ' + token;
    }
    return headers;
  }

  // One API call: {status, body} with the JSON body (or null); status 0 when the station did not
  // answer. A 401 sends the page back to its login.
  async function call(method, path, options) {
    const opts = options || {};
    let response;
    try {
      response = await fetch(path, {
        method,
        headers: authHeaders(opts.headers),
        body: opts.body,
        cache: 'no-store',
      });
    } catch (error) {
      return { status: 0, body: null, error: String(error.message || error) };
    }
    let body = null;
    const type = response.headers.get('Content-Type') || '';
    if (type.includes('json')) {
      try {
        body = await response.json();
      } catch (error) {
        body = null;
      }
    }
    if (response.status === 401 && !opts.loginProbe) {
      signedOut('The token is no longer accepted. Sign in again.');
    }
    return { status: response.status, body };
  }

  function errorText(result) {
    if (result.status === 0) {
      return 'The station does not answer.';
    }
    if (result.body && result.body.message) {
      return result.body.message;
    }
    return 'The station answered ' + result.status + '.';
  }

  // --- Throttled refreshes ---------------------------------------------------------------------

  // Runs `task` at most once per `ms`, never two at a time; a request in between is kept and
  // served when the running one ends.
  function throttled(task, ms) {
    let timer = null;
    let running = false;
    let again = false;
    const run = async () => {
      timer = null;
      if (running) {
        again = true;
        return;
      }
      running = true;
      try {
        await task();
      } finally {
        running = false;
        if (again) {
          again = false;
          schedule();
        }
      }
    };
    const schedule = () => {
      if (timer === null) {
        timer = setTimeout(run, ms);
      }
    };
    schedule.now = () => {
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
      }
      return run();
    };
    return schedule;
  }

  const refreshSnapshot = throttled(loadSnapshot, SNAPSHOT_THROTTLE_MS);
  const refreshRecords = throttled(loadRecords, RECORDS_THROTTLE_MS);
  const refreshCharts = throttled(loadCharts, CHARTS_THROTTLE_MS);

  // --- Formatting ------------------------------------------------------------------------------

  function seconds(s) {
    return typeof s === 'number' && s >= 0 ? s.toFixed(1) + ' s' : '';
  }

  function duration(s) {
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

  function bytes(n) {
    const text = Number(n).toLocaleString('en-US') + ' bytes';
    return n >= 1024 ? text + ' (' + (n / 1024).toFixed(1) + ' KiB)' : text;
  }

  function localTime(iso) {
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) {
      return iso || '';
    }
    const p = (v) => String(v).padStart(2, '0');
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' +
        p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
  }

  // The colour class of a channel state; its words always go with it.
  function stateClass(state) {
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

  function outcomeClass(outcome) {
    if (outcome === 'ok') {
      return 'ok';
    }
    return outcome === 'stopped' ? 'stopped' : 'failed';
  }

  function portLabel(port, slot) {
    return slot ? slot + ' (' + port + ')' : port;
  }

  function setText(el, text) {
    const value = text === null || text === undefined ? '' : String(text);
    if (el.textContent !== value) {
      el.textContent = value;
    }
  }

  function cell(row, className) {
    const td = document.createElement('td');
    if (className) {
      td.className = className;
    }
    row.appendChild(td);
    return td;
  }

  // --- The snapshot ----------------------------------------------------------------------------

  async function loadSnapshot() {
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
    snapshot = result.body;
    render(snapshot);
    // Another run of the program numbers its events afresh: follow it from its start.
    if (stream.started && snapshot.started && snapshot.started !== stream.started) {
      restartStream();
    }
    stream.started = snapshot.started || stream.started;
  }

  function render(s) {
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

  async function dropUpload() {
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

  // --- Records ---------------------------------------------------------------------------------

  async function loadRecords() {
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

  function renderRecords() {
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
  async function download(format, link) {
    const response = await fetch(API + '/records?format=' + format,
        { headers: authHeaders(), cache: 'no-store' }).catch(() => null);
    if (!response || !response.ok) {
      if (response && response.status === 401) {
        signedOut('The token is no longer accepted. Sign in again.');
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

  // --- Charts ----------------------------------------------------------------------------------

  async function shiftRecords() {
    const since = new Date(Date.now() - SHIFT_HOURS * 3600 * 1000).toISOString();
    let path = API + '/records?limit=1000&since=' + encodeURIComponent(since);
    const all = [];
    for (let page = 0; page < CHART_PAGES; ++page) {
      const result = await call('GET', path);
      if (result.status !== 200 || !result.body) {
        return null;
      }
      all.push(...(result.body.records || []));
      const next = result.body.next_after;
      if (next === null || next === undefined) {
        break;
      }
      path = API + '/records?limit=1000&after=' + encodeURIComponent(next);
    }
    return all;
  }

  function quantile(values, q) {
    if (!values.length) {
      return null;
    }
    const sorted = values.slice().sort((a, b) => a - b);
    const at = (sorted.length - 1) * q;
    const low = Math.floor(at);
    const high = Math.ceil(at);
    return sorted[low] + (sorted[high] - sorted[low]) * (at - low);
  }

  function ensureChart(id, config) {
    if (!charts[id]) {
      charts[id] = new window.Chart($(id), config);
    }
    return charts[id];
  }

  async function loadCharts() {
    if (!window.Chart) {
      setText($('chart-note'), 'The charts could not be drawn (Chart.js did not load).');
      return;
    }
    const list = await shiftRecords();
    if (list === null) {
      return;
    }
    const now = new Date();
    const hourStart = new Date(now);
    hourStart.setMinutes(0, 0, 0);
    const first = hourStart.getTime() - (SHIFT_HOURS - 1) * 3600 * 1000;
    const labels = [];
    const good = new Array(SHIFT_HOURS).fill(0);
    const failed = new Array(SHIFT_HOURS).fill(0);
    for (let i = 0; i < SHIFT_HOURS; ++i) {
      const d = new Date(first + i * 3600 * 1000);
      labels.push(String(d.getHours()).padStart(2, '0') + ':00');
    }
    const byOutcome = {};
    const byPort = {};
    for (const r of list) {
      const t = new Date(r.time_end).getTime();
      const slot = Math.floor((t - first) / (3600 * 1000));
      if (slot >= 0 && slot < SHIFT_HOURS) {
        (r.outcome === 'ok' ? good : failed)[slot] += 1;
      }
      if (r.outcome !== 'ok') {
        byOutcome[r.outcome] = (byOutcome[r.outcome] || 0) + 1;
      } else {
        const key = portLabel(r.port, r.slot);
        const p = byPort[key] || (byPort[key] = { n: 0, search: [], digest: [], stream: [], flash: [] });
        p.n += 1;
        for (const phase of PHASES) {
          const v = (r.phase_s || {})[phase];
          if (typeof v === 'number') {
            p[phase].push(v);
          }
        }
      }
    }
    const goodSum = good.reduce((a, b) => a + b, 0);
    const failedSum = failed.reduce((a, b) => a + b, 0);
    setText($('chart-note'), list.length + (list.length === 1 ? ' box' : ' boxes') +
        ' since ' + localTime(new Date(first).toISOString()) + ': ' + goodSum + ' good, ' +
        failedSum + ' failed.');

    const common = { animation: false, responsive: true, maintainAspectRatio: false };
    const hours = ensureChart('chart-hours', {
      type: 'bar',
      data: { labels: [], datasets: [
        { label: 'good', data: [], backgroundColor: COLOURS.green },
        { label: 'failed', data: [], backgroundColor: COLOURS.red },
      ] },
      options: Object.assign({ scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } } } }, common),
    });
    hours.data.labels = labels;
    hours.data.datasets[0].data = good;
    hours.data.datasets[1].data = failed;
    hours.update();
    $('chart-hours').setAttribute('aria-label', 'Boxes per hour: ' +
        labels.map((l, i) => l + ' ' + good[i] + ' good ' + failed[i] + ' failed').join('; '));

    const kinds = Object.keys(byOutcome).sort();
    const outcomes = ensureChart('chart-outcomes', {
      type: 'bar',
      data: { labels: [], datasets: [{ label: 'boxes', data: [], backgroundColor: COLOURS.red, maxBarThickness: 40 }] },
      options: Object.assign({ indexAxis: 'y', plugins: { legend: { display: false } },
        scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } }, common),
    });
    outcomes.data.labels = kinds;
    outcomes.data.datasets[0].data = kinds.map((k) => byOutcome[k]);
    outcomes.update();
    $('chart-outcomes').setAttribute('aria-label', kinds.length
        ? 'Failures by outcome: ' + kinds.map((k) => k + ' ' + byOutcome[k]).join(', ')
        : 'No failures');

    const ports = Object.keys(byPort).sort();
    const median = (port, phase) => quantile(byPort[port][phase], 0.5);
    const p95 = (port, phase) => quantile(byPort[port][phase], 0.95);
    const shades = { search: '#8fb3e8', digest: '#5b8fd9', stream: COLOURS.blue, flash: '#123a78' };
    const datasets = [];
    for (const phase of PHASES) {
      datasets.push({ label: phase + ' median', stack: 'median', backgroundColor: shades[phase],
        data: ports.map((p) => median(p, phase)) });
    }
    for (const phase of PHASES) {
      datasets.push({ label: phase + ' p95', stack: 'p95', backgroundColor: shades[phase],
        borderColor: '#000', borderWidth: 1, data: ports.map((p) => p95(p, phase)) });
    }
    const phaseChart = ensureChart('chart-phases', {
      type: 'bar',
      data: { labels: [], datasets: [] },
      options: Object.assign({ plugins: { legend: { labels: { boxWidth: 10, font: { size: 10 } } } },
        scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, title: { display: true, text: 's' } } } }, common),
    });
    phaseChart.data.labels = ports;
    phaseChart.data.datasets = datasets;
    phaseChart.update();

    const body = $('phase-rows');
    const fresh = document.createDocumentFragment();
    for (const port of ports) {
      const row = document.createElement('tr');
      const th = document.createElement('th');
      th.scope = 'row';
      th.textContent = port;
      row.appendChild(th);
      cell(row, 'num').textContent = byPort[port].n;
      for (const phase of PHASES) {
        const m = median(port, phase);
        const q = p95(port, phase);
        cell(row, 'num').textContent = m === null ? '-' : m.toFixed(1) + ' / ' + q.toFixed(1);
      }
      fresh.appendChild(row);
    }
    body.replaceChildren(fresh);
  }

  // --- Verbs -----------------------------------------------------------------------------------

  async function verb(name) {
    const out = $('control-result');
    out.className = 'result';
    setText(out, name + '...');
    const result = await call('POST', API + '/station/' + name, {
      headers: { 'Content-Type': 'application/json' },
    });
    if (result.status === 200) {
      setText(out, name + ': the station is ' + (result.body && result.body.state ? result.body.state : 'told') + '.');
    } else if (result.status !== 401) {
      out.className = 'result bad';
      setText(out, name + ' was not applied: ' + errorText(result));
    }
    await refreshSnapshot.now();
  }

  function updateInProgress() {
    return !!snapshot && (snapshot.channels || []).some((ch) => BOX_STATES.has(ch.state));
  }

  // As the station window: aborting a box in the middle of its update is asked first.
  function onAbort() {
    if (!updateInProgress()) {
      verb('abort');
      return;
    }
    const dialog = $('abort-dialog');
    dialog.returnValue = '';
    dialog.showModal();
    $('abort-no').focus();
  }

  async function upload(file) {
    const out = $('upload-result');
    out.className = 'result';
    out.replaceChildren();
    if (!snapshot || snapshot.state !== 'idle') {
      out.className = 'result bad';
      setText(out, 'A new file can be loaded once the station is idle.');
      return;
    }
    if (file.size > MAX_IMAGE) {
      out.className = 'result bad';
      setText(out, file.name + ' is too big: ' + bytes(file.size) + ', the most is ' + bytes(MAX_IMAGE) + '.');
      return;
    }
    setText(out, 'Loading ' + file.name + '...');
    const result = await call('PUT', API + '/image?name=' + encodeURIComponent(file.name), {
      headers: { 'Content-Type': 'application/octet-stream' },
      body: file,
    });
    out.replaceChildren();
    if (result.status === 200) {
      const facts = (result.body && result.body.file) || {};
      out.className = 'result good';
      setText(out, 'Loaded ' + file.name + ': ' + bytes(facts.size) + ', target ' +
          facts.target_id + ', image CRC ' + facts.image_crc + '. The next start uses it.');
    } else if (result.status === 422) {
      out.className = 'result bad';
      const head = document.createElement('span');
      head.textContent = file.name + ' was rejected:';
      out.appendChild(head);
      const list = document.createElement('ul');
      list.className = 'reasons';
      const reasons = (result.body && result.body.reasons) || [];
      for (const reason of reasons.length ? reasons : [errorText(result)]) {
        const li = document.createElement('li');
        li.textContent = reason;
        list.appendChild(li);
      }
      out.appendChild(list);
    } else if (result.status !== 401) {
      out.className = 'result bad';
      setText(out, file.name + ' was not loaded: ' + errorText(result));
    }
    $('file-input').value = '';
    await refreshSnapshot.now();
  }

  // --- The event stream ------------------------------------------------------------------------

  // Read with fetch, not EventSource: EventSource cannot send the Authorization header.
  const stream = { wanted: false, up: false, lastId: null, controller: null, why: '', failures: 0,
    started: '' };

  function showLink(text) {
    const banner = $('link-banner');
    setText(banner, text);
    banner.hidden = false;
    document.body.classList.add('stale');
  }

  function hideLink() {
    $('link-banner').hidden = true;
    document.body.classList.remove('stale');
  }

  function streamDown(why) {
    stream.up = false;
    stream.why = why;
    const live = $('live');
    live.className = 'live down';
    setText(live, 'not live');
    showLink(why);
  }

  function streamUp() {
    stream.up = true;
    stream.why = '';
    stream.failures = 0;
    const live = $('live');
    live.className = 'live up';
    setText(live, 'live');
    hideLink();
  }

  async function runStream() {
    while (stream.wanted) {
      const controller = new AbortController();
      stream.controller = controller;
      const headers = authHeaders({ Accept: 'text/event-stream' });
      if (stream.lastId !== null) {
        headers['Last-Event-ID'] = stream.lastId;
      }
      let why = 'Live updates were cut off: reconnecting. What this page shows may be out of date.';
      try {
        const response = await fetch(API + '/events', { headers, signal: controller.signal, cache: 'no-store' });
        if (response.status === 401) {
          signedOut('The token is no longer accepted. Sign in again.');
          return;
        }
        if (!response.ok || !response.body) {
          throw new Error('the station answered ' + response.status);
        }
        streamUp();
        // Whatever happened while the stream was away: the snapshot and the records catch up.
        refreshSnapshot.now();
        refreshRecords();
        refreshCharts();
        await readEvents(response.body.getReader());
      } catch (error) {
        if (!stream.wanted) {
          return;
        }
        if (stream.up) {
          why = 'Live updates were cut off (' + (error.message || error) + '): reconnecting. What this page shows may be out of date.';
        } else {
          why = 'Live updates cannot connect (' + (error.message || error) + '): retrying. What this page shows may be out of date.';
        }
      }
      if (!stream.wanted) {
        return;
      }
      streamDown(why);
      const wait = RETRY_MS[Math.min(stream.failures, RETRY_MS.length - 1)];
      stream.failures += 1;
      await new Promise((resolve) => setTimeout(resolve, wait));
    }
  }

  // The station says it is alive every 15 s on a quiet stream: a connection silent for longer
  // than that is one that died without closing (a cable pulled somewhere between).
  function readOrSilence(reader) {
    let timer = null;
    const silence = new Promise((resolve, reject) => {
      timer = setTimeout(() => {
        reject(new Error('no word from the station for ' + SILENCE_MS / 1000 + ' s'));
        reader.cancel().catch(() => {});
      }, SILENCE_MS);
    });
    return Promise.race([reader.read(), silence]).finally(() => clearTimeout(timer));
  }

  // Server-Sent Events as the HTML standard parses them: lines, fields, a blank line dispatches.
  async function readEvents(reader) {
    const decoder = new TextDecoder();
    let buffer = '';
    let data = [];
    let id = null;
    for (;;) {
      const { value, done } = await readOrSilence(reader);
      if (done) {
        return;
      }
      buffer += decoder.decode(value, { stream: true });
      let at;
      while ((at = buffer.search(/\r\n|\r|\n/)) >= 0) {
        // A lone CR at the end of the buffer may be the first half of a CRLF.
        if (buffer[at] === '\r' && at === buffer.length - 1) {
          break;
        }
        const line = buffer.slice(0, at);
        buffer = buffer.slice(at + (buffer.startsWith('\r\n', at) ? 2 : 1));
        if (line === '') {
          if (id !== null) {
            stream.lastId = id;
          }
          if (data.length) {
            onEvent(data.join('\n'));
          }
          data = [];
          id = null;
          continue;
        }
        if (line[0] === ':') {
          continue;
        }
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        let text = colon < 0 ? '' : line.slice(colon + 1);
        if (text[0] === ' ') {
          text = text.slice(1);
        }
        if (field === 'data') {
          data.push(text);
        } else if (field === 'id' && !text.includes('\0')) {
          id = text;
        }
      }
    }
  }

  function onEvent(text) {
    let e;
    try {
      e = JSON.parse(text);
    } catch (error) {
      return;
    }
    // The rows come from the snapshot only, so that a row's words and its bar always agree.
    switch (e.event) {
    case 'box':
      refreshSnapshot();
      refreshRecords();
      refreshCharts();
      break;
    case 'gap':
      // Some events were missed: the snapshot and the records are the truth.
      refreshSnapshot.now();
      refreshRecords.now();
      refreshCharts();
      break;
    default:
      refreshSnapshot();
      break;
    }
  }

  // Drops the connection and reads the stream again from its start.
  function restartStream() {
    stream.lastId = null;
    if (stream.controller) {
      stream.controller.abort();
    }
  }

  function stopStream() {
    stream.wanted = false;
    if (stream.controller) {
      stream.controller.abort();
    }
  }

  // --- Signing in and out ----------------------------------------------------------------------

  function signedOut(why) {
    stopStream();
    if (pollTimer !== null) {
      clearInterval(pollTimer);
      pollTimer = null;
    }
    started = false;
    token = '';
    sessionStorage.removeItem(TOKEN_KEY);
    $('app').hidden = true;
    $('login').hidden = false;
    setText($('login-error'), why || '');
    $('login-token').focus();
  }

  async function onLogin(event) {
    event.preventDefault();
    const candidate = $('login-token').value.trim();
    if (!candidate) {
      return;
    }
    $('login-submit').disabled = true;
    const saved = token;
    token = candidate;
    const result = await call('GET', API + '/station', { loginProbe: true });
    $('login-submit').disabled = false;
    if (result.status === 200) {
      sessionStorage.setItem(TOKEN_KEY, token);
      $('login-token').value = '';
      setText($('login-error'), '');
      begin(result.body);
    } else {
      token = saved;
      setText($('login-error'), result.status === 401 ? 'This token is not accepted.' : errorText(result));
      $('login-token').select();
    }
  }

  function begin(first) {
    $('login').hidden = true;
    $('app').hidden = false;
    $('sign-out').hidden = !token;
    snapshot = first;
    render(first);
    performance.mark('station-shown');
    if (started) {
      return;
    }
    started = true;
    stream.wanted = true;
    stream.lastId = null;
    stream.started = first.started || '';
    runStream();
    refreshRecords.now();
    refreshCharts.now();
    pollTimer = setInterval(() => refreshSnapshot(), POLL_MS);
  }

  async function boot() {
    const result = await call('GET', API + '/station', { loginProbe: true });
    if (result.status === 200 && result.body) {
      begin(result.body);
      return;
    }
    if (result.status === 401) {
      signedOut(token ? 'The token is no longer accepted. Sign in again.' : '');
      return;
    }
    $('app').hidden = false;
    showLink('The station does not answer: ' + errorText(result) + ' Retrying.');
    setTimeout(boot, 2000);
  }

  // --- Wiring ----------------------------------------------------------------------------------

  function wire() {
    $('login-form').addEventListener('submit', onLogin);
    $('sign-out').addEventListener('click', () => signedOut(''));
    $('start').addEventListener('click', () => verb('start'));
    $('file-drop').addEventListener('click', dropUpload);
    $('stop').addEventListener('click', () => verb('stop'));
    $('abort').addEventListener('click', onAbort);
    $('abort-dialog').addEventListener('close', () => {
      if ($('abort-dialog').returnValue === 'yes') {
        verb('abort');
      }
    });
    $('filter-outcome').addEventListener('change', renderRecords);
    $('filter-port').addEventListener('change', renderRecords);
    for (const id of ['download-jsonl', 'download-csv']) {
      const link = $(id);
      link.addEventListener('click', (event) => {
        event.preventDefault();
        download(link.dataset.format, link);
      });
    }
    $('file-input').addEventListener('change', () => {
      const file = $('file-input').files[0];
      if (file) {
        upload(file);
      }
    });
    const drop = $('drop');
    drop.addEventListener('dragover', (event) => {
      event.preventDefault();
      drop.classList.add('over');
    });
    drop.addEventListener('dragleave', () => drop.classList.remove('over'));
    drop.addEventListener('drop', (event) => {
      event.preventDefault();
      drop.classList.remove('over');
      const file = event.dataTransfer && event.dataTransfer.files[0];
      if (file) {
        upload(file);
      }
    });
    // A file dropped beside the drop zone must not take the browser away from the station.
    window.addEventListener('dragover', (event) => event.preventDefault());
    window.addEventListener('drop', (event) => event.preventDefault());
    // The file picker's label is what the keyboard reaches: Enter and Space open the picker.
    $('file-pick').tabIndex = 0;
    $('file-input').tabIndex = -1;
    $('file-pick').addEventListener('keydown', (event) => {
      if ((event.key === 'Enter' || event.key === ' ') && !$('file-input').disabled) {
        event.preventDefault();
        $('file-input').click();
      }
    });
  }

  wire();
  boot();
})();
