// Signing in and out, and the start of a signed-in page: the stream, the records, the polling.
import { API, TOKEN_KEY, auth, call, errorText, onTokenRefused } from './api.js';
import { refreshCharts } from './charts.js';
import { $, setText } from './format.js';
import { refreshRecords } from './records.js';
import { current, refreshSnapshot, render } from './snapshot.js';
import { runStream, showLink, stopStream, stream } from './stream.js';

const POLL_MS = 5000; // the snapshot is also fetched this often: uptime, a quiet stream

let started = false;
let pollTimer = null;

onTokenRefused(signedOut);

export function signedOut(why) {
  stopStream();
  if (pollTimer !== null) {
    clearInterval(pollTimer);
    pollTimer = null;
  }
  started = false;
  auth.token = '';
  sessionStorage.removeItem(TOKEN_KEY);
  $('app').hidden = true;
  $('login').hidden = false;
  setText($('login-error'), why || '');
  $('login-token').focus();
}

export async function onLogin(event) {
  event.preventDefault();
  const candidate = $('login-token').value.trim();
  if (!candidate) {
    return;
  }
  $('login-submit').disabled = true;
  const saved = auth.token;
  auth.token = candidate;
  const result = await call('GET', API + '/station', { loginProbe: true });
  $('login-submit').disabled = false;
  if (result.status === 200) {
    sessionStorage.setItem(TOKEN_KEY, auth.token);
    $('login-token').value = '';
    setText($('login-error'), '');
    begin(result.body);
  } else {
    auth.token = saved;
    setText($('login-error'), result.status === 401 ? 'This token is not accepted.' : errorText(result));
    $('login-token').select();
  }
}

function begin(first) {
  $('login').hidden = true;
  $('app').hidden = false;
  $('sign-out').hidden = !auth.token;
  current.snapshot = first;
  render(first);
  performance.mark('station-shown');
  if (started) {
    return;
  }
  started = true;
  stream.wanted = true;
  stream.lastId = null;
  stream.started = first.started || '';
  // Whatever happened while the stream was away: the snapshot and the records catch up.
  stream.connected = () => {
    refreshSnapshot.now();
    refreshRecords();
    refreshCharts();
  };
  stream.event = onEvent;
  runStream();
  refreshRecords.now();
  refreshCharts.now();
  pollTimer = setInterval(() => refreshSnapshot(), POLL_MS);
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

export async function boot() {
  const result = await call('GET', API + '/station', { loginProbe: true });
  if (result.status === 200 && result.body) {
    begin(result.body);
    return;
  }
  if (result.status === 401) {
    signedOut(auth.token ? 'The token is no longer accepted. Sign in again.' : '');
    return;
  }
  $('app').hidden = false;
  showLink('The station does not answer: ' + errorText(result) + ' Retrying.');
  setTimeout(boot, 2000);
}
