// What the page asks of the station: start, stop, abort, and a new update file.
import { API, call, errorText } from './api.js';
import { $, bytes, setText } from './format.js';
import { current, refreshSnapshot, signedByText } from './snapshot.js';

const MAX_IMAGE = 4194304; // what the service takes
const BOX_STATES = new Set(['digest', 'sending', 'flashing']); // a box is being updated

export async function verb(name) {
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
  const snapshot = current.snapshot;
  return !!snapshot && (snapshot.channels || []).some((ch) => BOX_STATES.has(ch.state));
}

// As the station window: aborting a box in the middle of its update is asked first.
export function onAbort() {
  if (!updateInProgress()) {
    verb('abort');
    return;
  }
  const dialog = $('abort-dialog');
  dialog.returnValue = '';
  dialog.showModal();
  $('abort-no').focus();
}

function showReasons(out, head, reasons) {
  out.className = 'result bad';
  const span = document.createElement('span');
  span.textContent = head;
  out.appendChild(span);
  const list = document.createElement('ul');
  list.className = 'reasons';
  for (const reason of reasons) {
    const li = document.createElement('li');
    li.textContent = reason;
    list.appendChild(li);
  }
  out.appendChild(list);
}

// The files picked or dropped together: an update file and, when it is signed, its
// signature (NAME.minisig), which goes first.
export async function upload(files) {
  const out = $('upload-result');
  out.className = 'result';
  out.replaceChildren();
  const signatures = files.filter((f) => /\.minisig$/i.test(f.name));
  const images = files.filter((f) => !/\.minisig$/i.test(f.name));
  if (images.length !== 1 || signatures.length > 1) {
    out.className = 'result bad';
    setText(out, 'Load one update file, with its .minisig signature when it is signed.');
    $('file-input').value = '';
    return;
  }
  const file = images[0];
  const signature = signatures[0];
  const snapshot = current.snapshot;
  if (snapshot && snapshot.state === 'idle' && signature) {
    setText(out, 'Loading ' + signature.name + '...');
    const signed = await call('PUT', API + '/image/signature', {
      headers: { 'Content-Type': 'application/octet-stream' },
      body: signature,
    });
    out.replaceChildren();
    if (signed.status !== 200) {
      if (signed.status !== 401) {
        showReasons(out, signature.name + ' was rejected:', [errorText(signed)]);
      }
      $('file-input').value = '';
      return;
    }
  }
  await uploadImage(file);
}

async function uploadImage(file) {
  const out = $('upload-result');
  out.className = 'result';
  out.replaceChildren();
  const snapshot = current.snapshot;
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
        facts.target_id + ', image CRC ' + facts.image_crc +
        (facts.signer_key_id ? ', ' + signedByText(facts) : '') + '. The next start uses it.');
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
