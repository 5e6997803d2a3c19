// The station's event stream, and the banner that says when the page is not live.
import { API, authHeaders, refuseToken } from './api.js';
import { $, setText } from './format.js';

const RETRY_MS = [500, 1000, 2000, 4000]; // stream reconnects back off to the last one
const SILENCE_MS = 40000; // a stream silent this long is taken for dead

// Read with fetch, not EventSource: EventSource cannot send the Authorization header.
export const stream = { wanted: false, up: false, lastId: null, controller: null, why: '', failures: 0,
  started: '',
  // What the page does with the stream's news, set by whoever starts it: `connected` each time
  // it is (re)connected, `event` with each event's data.
  connected: () => {}, event: () => {} };

export function showLink(text) {
  const banner = $('link-banner');
  setText(banner, text);
  banner.hidden = false;
  document.body.classList.add('stale');
}

export function hideLink() {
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

export async function runStream() {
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
        refuseToken();
        return;
      }
      if (!response.ok || !response.body) {
        throw new Error('the station answered ' + response.status);
      }
      streamUp();
      stream.connected();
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
          stream.event(data.join('\n'));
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

// Drops the connection and reads the stream again from its start.
export function restartStream() {
  stream.lastId = null;
  if (stream.controller) {
    stream.controller.abort();
  }
}

export function stopStream() {
  stream.wanted = false;
  if (stream.controller) {
    stream.controller.abort();
  }
}
