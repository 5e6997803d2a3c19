// The line page: asks the line's service for the line once a second and draws a tile per
// station, the yield table and the alerts. Only text nodes are made from what stations send.
(function () {
  'use strict';

  const TOKEN_KEY = 'stb-update-line-token';
  const EVERY_MS = 1000;
  let token = sessionStorage.getItem(TOKEN_KEY) || '';
  let timer = null;

  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) {
      e.className = className;
    }
    if (text !== undefined && text !== null) {
      e.textContent = String(text);
    }
    return e;
  }

  function setText(e, text) {
    if (e.textContent !== text) {
      e.textContent = text;
    }
  }

  function localTime(iso) {
    const d = new Date(iso);
    return isNaN(d) ? '-' : d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }

  function localHour(iso) {
    const d = new Date(iso);
    return isNaN(d) ? iso : d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  function percent(good, boxes) {
    return boxes > 0 ? (100 * good / boxes).toFixed(1) + ' %' : '-';
  }

  function yieldText(y) {
    if (!y) {
      return 'no database';
    }
    return y.good + ' of ' + y.boxes + ' good (' + percent(y.good, y.boxes) + ')';
  }

  // A channel's state in the station page's colours.
  function chipClass(state) {
    if (['searching', 'digest', 'sending', 'flashing'].includes(state)) {
      return 'running';
    }
    if (state === 'ok' || state === 'failed') {
      return state;
    }
    if (typeof state === 'string' && state.startsWith('port-')) {
      return 'port';
    }
    return 'waiting';
  }

  // What a tile says of its station, first of all.
  function tileState(s) {
    if (!s.reachable) {
      return 'unreachable';
    }
    const st = s.station;
    if (!st) {
      return 'unknown';
    }
    // A station that ran and no longer does was stopped (or finished its count).
    if (st.state === 'idle' && st.started && (st.boxes > 0 || (st.channels || []).some((c) => c.good || c.failed))) {
      return 'stopped';
    }
    return st.state || 'unknown';
  }

  function figure(list, term, value, className) {
    list.appendChild(el('dt', null, term));
    const dd = el('dd', className || null, value);
    list.appendChild(dd);
    return dd;
  }

  function tile(s) {
    const state = tileState(s);
    const st = s.station;
    const t = el('article', 'tile ' + state);
    t.dataset.station = s.name;
    t.dataset.state = state;
    const head = el('div', 'tile-head');
    const link = el('a', null, s.name);
    link.href = s.url;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    link.title = 'The station\'s own page: ' + s.url;
    head.appendChild(link);
    head.appendChild(el('span', 'tile-state', state));
    t.appendChild(head);
    if (!s.reachable) {
      t.appendChild(el('p', 'problem', 'Not answering since ' + localTime(s.since) + ': ' + (s.problem || 'unknown')));
    }
    if (st) {
      if (st.record_fault) {
        t.classList.add('fault');
        t.appendChild(el('p', 'fault-line record-fault', 'Record fault: ' + st.record_fault));
      }
      // What an unreachable station last said is shown as such, not as its present.
      if (!s.reachable) {
        t.appendChild(el('p', 'note', 'Last known:'));
      }
      const chips = el('ul', s.reachable ? 'channels' : 'channels stale');
      for (const c of st.channels || []) {
        const name = c.slot || c.port || '?';
        const chip = el('li', 'chip ' + chipClass(c.state), name + ': ' + (c.words || c.state || ''));
        chip.dataset.state = c.state || '';
        chip.title = (c.port || '') + ' - ' + (c.good || 0) + ' good, ' + (c.failed || 0) + ' failed';
        chips.appendChild(chip);
      }
      t.appendChild(chips);
    }
    const list = el('dl', 'figures');
    figure(list, 'This hour', yieldText(s.yield && s.yield.hour), 'hour');
    figure(list, 'This shift', yieldText(s.yield && s.yield.shift), 'shift');
    if (st) {
      figure(list, 'Since start', (st.good || 0) + ' of ' + (st.boxes || 0) + ' good');
      const db = st.database;
      figure(list, 'Database', db ? (db.pending || 0) + ' records waiting (' + (db.state || '-') + ')' +
             (db.fault ? ': ' + db.fault : '') : 'not used', 'backlog');
      const f = st.file;
      figure(list, 'Image', f ? (f.name || '-') + ' ' + (f.sha256 ? f.sha256.slice(0, 12) : '') : 'none', 'image');
      if (f && (f.signer_key_id || f.signed_comment)) {
        figure(list, 'Signed by', (f.signer_key_id || '') + (f.signed_comment ? ' (' + f.signed_comment + ')' : ''), 'signer');
      }
    }
    t.appendChild(list);
    return t;
  }

  function drawTiles(stations) {
    const box = $('tiles');
    const fresh = document.createDocumentFragment();
    for (const s of stations) {
      fresh.appendChild(tile(s));
    }
    box.replaceChildren(fresh);
  }

  function drawYield(line) {
    const db = line.database;
    const head = $('yield-head');
    const body = $('yield-rows');
    if (!db) {
      setText($('yield-state'), 'No records database in the line\'s configuration.');
      head.replaceChildren();
      body.replaceChildren();
      return;
    }
    setText($('yield-state'), db.state === 'connected'
      ? 'From the records database at ' + localTime(db.at) + '; boxes that passed of all boxes.'
      : 'The records database does not answer' + (db.problem ? ': ' + db.problem : '') +
        (db.at ? '; last answer at ' + localTime(db.at) + '.' : '.'));
    // The hours: this one and those before it, and any other hour a row has.
    const now = new Date(line.now);
    now.setUTCMinutes(0, 0, 0);
    const hours = [];
    for (let i = db.hours - 1; i >= 0; --i) {
      hours.push(new Date(now.getTime() - i * 3600000).toISOString().replace('.000Z', 'Z'));
    }
    const rows = new Map();
    for (const r of db.rows) {
      const key = JSON.stringify([r.station, r.slot]);
      if (!rows.has(key)) {
        rows.set(key, { station: r.station, slot: r.slot, cells: new Map() });
      }
      rows.get(key).cells.set(r.hour, r);
      if (!hours.includes(r.hour)) {
        hours.push(r.hour);
      }
    }
    // The newest hour first: on a narrow screen it is the one in view.
    hours.sort().reverse();
    const headRow = document.createDocumentFragment();
    headRow.appendChild(el('th', null, 'Station'));
    headRow.appendChild(el('th', null, 'Slot'));
    for (const h of hours) {
      const th = el('th', null, localHour(h));
      th.dataset.hour = h;
      headRow.appendChild(th);
    }
    head.replaceChildren(headRow);
    const ordered = Array.from(rows.values()).sort((a, b) =>
      (a.station || '').localeCompare(b.station || '') || (a.slot || '').localeCompare(b.slot || ''));
    const fresh = document.createDocumentFragment();
    for (const row of ordered) {
      const tr = el('tr');
      tr.appendChild(el('td', null, row.station || '-'));
      tr.appendChild(el('td', null, row.slot || '-'));
      for (const h of hours) {
        const r = row.cells.get(h);
        const td = el('td', r && r.boxes > 0 && r.good < r.boxes ? 'low' : null,
          r ? r.good + '/' + r.boxes : '');
        td.dataset.hour = h;
        if (r) {
          td.dataset.station = row.station;
          td.dataset.slot = row.slot;
          td.dataset.boxes = r.boxes;
          td.dataset.good = r.good;
          td.title = percent(r.good, r.boxes) + ' good';
        }
        tr.appendChild(td);
      }
      fresh.appendChild(tr);
    }
    body.replaceChildren(fresh);
  }

  function drawAlerts(p) {
    const card = $('alerts-card');
    card.hidden = !p;
    if (!p) {
      return;
    }
    setText($('alerts-state'), p.state === 'connected'
      ? (p.alerts.length ? '' : 'No alerts.') + ' From Prometheus at ' + localTime(p.at) + '.'
      : 'Prometheus does not answer' + (p.problem ? ': ' + p.problem : '') + '.');
    const list = document.createDocumentFragment();
    for (const a of p.alerts) {
      const li = el('li');
      li.dataset.alert = a.name || '';
      li.dataset.state = a.state || '';
      if (a.station) {
        li.dataset.station = a.station;
      }
      li.appendChild(el('span', a.state === 'firing' ? 'firing' : 'pending', (a.state || '') + ' '));
      const where = [a.station, a.slot].filter(Boolean).join('/') || a.instance || '';
      li.appendChild(el('span', null, (a.name || 'alert') + (where ? ' (' + where + ')' : '') +
        (a.summary ? ': ' + a.summary : '')));
      list.appendChild(li);
    }
    $('alerts').replaceChildren(list);
  }

  function draw(line) {
    setText($('title'), line.title);
    document.title = line.title + ' - stb-update';
    setText($('updated'), localTime(line.now));
    const warning = (line.warnings || []).join(' ');
    $('warning-banner').hidden = !warning;
    setText($('warning-banner'), warning);
    drawTiles(line.stations);
    drawYield(line);
    drawAlerts(line.prometheus);
  }

  function signedOut(message) {
    token = '';
    sessionStorage.removeItem(TOKEN_KEY);
    $('app').hidden = true;
    $('login').hidden = false;
    setText($('login-error'), message || '');
    $('login-token').focus();
  }

  async function ask() {
    const headers = { Accept: 'application/json' };
    if (token) {
      headers.Authorization = 'Bearer ' + token;
    }
    try {
      const res = await fetch('/api/v1/line', { headers: headers, cache: 'no-store' });
      if (res.status === 401) {
        return { status: 401 };
      }
      if (!res.ok) {
        return { status: res.status };
      }
      return { status: 200, line: await res.json() };
    } catch (e) {
      return { status: 0 };
    }
  }

  async function tick() {
    timer = null;
    const result = await ask();
    if (result.status === 401) {
      signedOut(token ? 'The token is no longer accepted. Sign in again.' : '');
      return;
    }
    const live = $('live');
    if (result.status === 200) {
      $('login').hidden = true;
      $('app').hidden = false;
      $('sign-out').hidden = !token;
      setText(live, 'live');
      live.classList.remove('down');
      draw(result.line);
    } else {
      setText(live, 'the line service does not answer');
      live.classList.add('down');
    }
    timer = setTimeout(tick, EVERY_MS);
  }

  $('login-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    token = $('login-token').value.trim();
    const result = await ask();
    if (result.status === 200) {
      sessionStorage.setItem(TOKEN_KEY, token);
      $('login-token').value = '';
      setText($('login-error'), '');
      if (timer === null) {
        tick();
      }
    } else {
      setText($('login-error'), result.status === 401 ? 'This token is not accepted.' : 'The line service does not answer.');
    }
  });

  $('sign-out').addEventListener('click', () => {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    signedOut('');
  });

  tick();
}());
