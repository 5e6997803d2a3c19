// The station's web page: renders the station's snapshot, follows its event stream and calls its
// verbs, all through the public API (whatever the page does, a script can do the same way). This
// module wires the page's controls to the parts that serve them, then starts.
import { $ } from './format.js';
import { download, renderRecords } from './records.js';
import { boot, onLogin, signedOut } from './session.js';
import { dropUpload } from './snapshot.js';
import { onAbort, upload, verb } from './verbs.js';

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
    const files = Array.from($('file-input').files || []);
    if (files.length) {
      upload(files);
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
    const files = Array.from((event.dataTransfer && event.dataTransfer.files) || []);
    if (files.length) {
      upload(files);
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
