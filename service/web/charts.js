// The shift's charts: boxes per hour, failures by outcome, and each port's phase times.
import { API, call } from './api.js';
import { $, cell, localTime, portLabel, setText } from './format.js';
import { PHASES } from './phases.js';
import { throttled } from './throttle.js';

const CHARTS_THROTTLE_MS = 5000;
const SHIFT_HOURS = 8;
const CHART_PAGES = 20; // at most this many pages of 1000 records for the charts
const COLOURS = { blue: '#1f5fbf', green: '#1e8e3e', red: '#c62828', amber: '#f5a623' };

const charts = {};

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

// The shift's records counted: good and failed boxes per hour (from the hour that begins the
// shift's first), failures by outcome, and the good boxes' phase times per port.
function countShift(list) {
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
  return { first, labels, good, failed, byOutcome, byPort };
}

// Every chart shares these; without animation a refresh draws at once.
const COMMON = { animation: false, responsive: true, maintainAspectRatio: false };

function drawHours(labels, good, failed) {
  const hours = ensureChart('chart-hours', {
    type: 'bar',
    data: { labels: [], datasets: [
      { label: 'good', data: [], backgroundColor: COLOURS.green },
      { label: 'failed', data: [], backgroundColor: COLOURS.red },
    ] },
    options: Object.assign({ scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } } } }, COMMON),
  });
  hours.data.labels = labels;
  hours.data.datasets[0].data = good;
  hours.data.datasets[1].data = failed;
  hours.update();
  $('chart-hours').setAttribute('aria-label', 'Boxes per hour: ' +
      labels.map((l, i) => l + ' ' + good[i] + ' good ' + failed[i] + ' failed').join('; '));
}

function drawOutcomes(byOutcome) {
  const kinds = Object.keys(byOutcome).sort();
  const outcomes = ensureChart('chart-outcomes', {
    type: 'bar',
    data: { labels: [], datasets: [{ label: 'boxes', data: [], backgroundColor: COLOURS.red, maxBarThickness: 40 }] },
    options: Object.assign({ indexAxis: 'y', plugins: { legend: { display: false } },
      scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } }, COMMON),
  });
  outcomes.data.labels = kinds;
  outcomes.data.datasets[0].data = kinds.map((k) => byOutcome[k]);
  outcomes.update();
  $('chart-outcomes').setAttribute('aria-label', kinds.length
      ? 'Failures by outcome: ' + kinds.map((k) => k + ' ' + byOutcome[k]).join(', ')
      : 'No failures');
}

// The good boxes' phase times per port: a chart of medians and 95th percentiles, and the table.
function drawPhases(byPort) {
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
      scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, title: { display: true, text: 's' } } } }, COMMON),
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

async function loadCharts() {
  if (!window.Chart) {
    setText($('chart-note'), 'The charts could not be drawn (Chart.js did not load).');
    return;
  }
  const list = await shiftRecords();
  if (list === null) {
    return;
  }
  const { first, labels, good, failed, byOutcome, byPort } = countShift(list);
  const goodSum = good.reduce((a, b) => a + b, 0);
  const failedSum = failed.reduce((a, b) => a + b, 0);
  setText($('chart-note'), list.length + (list.length === 1 ? ' box' : ' boxes') +
      ' since ' + localTime(new Date(first).toISOString()) + ': ' + goodSum + ' good, ' +
      failedSum + ' failed.');

  drawHours(labels, good, failed);
  drawOutcomes(byOutcome);
  drawPhases(byPort);
}

export const refreshCharts = throttled(loadCharts, CHARTS_THROTTLE_MS);
