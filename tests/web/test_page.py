#!/usr/bin/env python3
"""The station's web page in headless Chromium, against the real stb-update-cli --station --listen
and box emulators on pseudo-terminals: rows, controls, uploads, records, the event stream and the
token login, as an operator sees them."""

import argparse
import base64
import csv
import functools
import hashlib
import html.parser
import http.server
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77  # CTest's SKIP_RETURN_CODE for this test

CHROMIUM = shutil.which('chromium') or '/usr/bin/chromium'
CHROMEDRIVER = shutil.which('chromedriver') or '/usr/bin/chromedriver'
CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', '--no-first-run',
                  '--disable-dev-shm-usage']
LIMIT = 90.0  # seconds: generous, a loaded two-core machine runs several browsers at once
SWAP_MS = '4000'  # longer than the station's 2 s absence rule: the next box is a new one
DESK = (1280, 800)
TABLET = (768, 1024)

ARGS = None  # the command line: the programs under test, where screenshots go


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_for(what, predicate, limit=LIMIT, every=0.05):
    """The predicate's first true value; fails the test with `what` after `limit` seconds."""
    deadline = time.monotonic() + limit
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as error:  # a page between two renders: try again
            last_error = error
        time.sleep(every)
    raise AssertionError('timed out waiting for ' + what +
                         (' (last error: %s)' % last_error if last_error else ''))


class Box:
    """A series of boxes behind a symlink to the emulator's pseudo-terminal."""

    def __init__(self, directory, name, image, extra=()):
        self.link = os.path.join(directory, name)
        self.log = open(os.path.join(directory, name + '.log'), 'w')
        args = [ARGS.emulator, '--serve', '--image', image, '--swap-ms', SWAP_MS,
                '--link', self.link, '--progress-interval-ms', '20'] + list(extra)
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for('the emulator ' + name, lambda: os.path.exists(self.link), limit=20)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Station:
    """stb-update-cli --station --listen on a free port of 127.0.0.1, with its record file."""

    def __init__(self, directory, ports, image, token=None, port=None, extra=(),
                 listen='127.0.0.1'):
        self.directory = directory
        self.port = port or free_port()
        self.records = os.path.join(directory, 'records.jsonl')
        self.token = token
        state = os.path.join(directory, 'state')
        os.makedirs(state, exist_ok=True)
        args = [ARGS.cli, '--station', '--listen', '%s:%d' % (listen, self.port),
                '--record', self.records, '--state-dir', state] + list(extra)
        for p in ports:
            args += ['--port', p]
        if token:
            token_file = os.path.join(directory, 'token')
            with open(token_file, 'w') as f:
                f.write(token + '\n')
            os.chmod(token_file, 0o600)
            args += ['--token-file', token_file]
        args.append(image)
        self.log_path = os.path.join(directory, 'station-%d.log' % self.port)
        self.log = open(self.log_path, 'w')
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        wait_for('the station to answer', self._answers, limit=30, every=0.1)

    @property
    def url(self):
        return 'http://127.0.0.1:%d/' % self.port

    def _answers(self):
        if self.process.poll() is not None:
            raise AssertionError('the station ended: ' + self.output())
        status, _ = self.api('GET', '/api/v1/station')
        return status == 200

    def api(self, method, path, body=None, content_type=None):
        status, _, data = self.answer(method, path, body, content_type)
        return status, data

    def answer(self, method, path, body=None, content_type=None):
        """status, headers and body of one request."""
        request = urllib.request.Request(self.url.rstrip('/') + path, data=body, method=method)
        if self.token:
            request.add_header('Authorization', 'Bearer ' + self.token)
        # A change without an Origin says it is JSON, as a script of the line would.
        if content_type or method in ('POST', 'PUT', 'DELETE'):
            request.add_header('Content-Type', content_type or 'application/json')
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status, response.headers, response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()
        except OSError:
            return 0, {}, b''

    def snapshot(self):
        status, body = self.api('GET', '/api/v1/station')
        assert status == 200, status
        return json.loads(body)

    def record_file(self):
        if not os.path.exists(self.records):
            return []
        with open(self.records) as f:
            return [json.loads(line) for line in f if line.strip()]

    def output(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def close(self):
        if self.process.poll() is None:
            # Twice: the first stops taking boxes, the second stops running updates.
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.send_signal(signal.SIGINT)
                try:
                    self.process.wait(15)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
        self.log.close()


class CutProxy:
    """A TCP relay between the browser and the station that the test can cut: every open
    connection is closed at once, as a dropped network does, while the station runs on. The
    station answers only to its own host and port, so each request's Host names the station's
    port, not the relay's."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(32)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.sockets = []
        self.refusing = False
        self.frozen = False  # connections stay open, and silent
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                refusing = self.refusing
            if refusing:
                client.close()
                continue
            try:
                server = socket.create_connection(('127.0.0.1', self.target))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets += [client, server]
            threading.Thread(target=self._pipe, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client), daemon=True).start()

    def _pipe(self, source, sink, requests=False):
        head = b''
        body_left = 0  # bytes of the current request's body still to pass as they are
        try:
            while True:
                while self.frozen and not self.closed:
                    time.sleep(0.05)
                data = source.recv(65536)
                if not data:
                    break
                if not requests:
                    sink.sendall(data)
                    continue
                head += data
                while head:
                    if body_left:
                        part, head = head[:body_left], head[body_left:]
                        body_left -= len(part)
                        sink.sendall(part)
                        continue
                    end = head.find(b'\r\n\r\n')
                    if end < 0:
                        break
                    request, head = head[:end + 4], head[end + 4:]
                    request = re.sub(rb'(?im)^(host:[ \t]*127\.0\.0\.1):%d\r$' % self.port,
                                     rb'\1:%d\r' % self.target, request)
                    length = re.search(rb'(?im)^content-length:[ \t]*(\d+)\r$', request)
                    body_left = int(length.group(1)) if length else 0
                    sink.sendall(request)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self, refuse):
        with self.lock:
            self.refusing = refuse
            sockets, self.sockets = self.sockets, []
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.closed = True
        self.cut(True)
        self.listener.close()


class OtherSite:
    """Another origin on 127.0.0.1: a folder of pages served by Python's own HTTP server."""

    def __init__(self, directory, pages):
        os.makedirs(directory, exist_ok=True)
        for name, text in pages.items():
            with open(os.path.join(directory, name), 'w') as f:
                f.write(text)

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=directory)
        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, name):
        return 'http://127.0.0.1:%d/%s' % (self.port, name)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Markup(html.parser.HTMLParser):
    """What of a page CSP without 'unsafe-inline' would refuse: inline scripts and styles, style
    attributes, event handler attributes."""

    def __init__(self):
        super().__init__()
        self.inline = []
        self._script = False

    def handle_starttag(self, tag, attrs):
        names = dict(attrs)
        if tag == 'script' and not names.get('src'):
            self._script = True
        if tag == 'style':
            self.inline.append('<style>')
        for name, value in attrs:
            if name == 'style' or name.startswith('on'):
                self.inline.append('<%s %s="%s">' % (tag, name, value))
            if name in ('href', 'src', 'action') and (value or '').lower().startswith('javascript:'):
                self.inline.append('<%s %s="%s">' % (tag, name, value))

    def handle_endtag(self, tag):
        self._script = self._script and tag != 'script'

    def handle_data(self, data):
        if self._script and data.strip():
            self.inline.append('<script>' + data.strip()[:40])


def sample_image(directory, name, payload):
    path = os.path.join(directory, name)
    subprocess.run([ARGS.emulator, '--write-sample', path, '--sample-payload-bytes', str(payload)],
                   check=True, stdout=subprocess.DEVNULL)
    return path


class PageTest(unittest.TestCase):
    """One browser for all cases; each case its own station, boxes and temporary folder."""

    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        cls.profile = tempfile.mkdtemp(prefix='stb-web-chromium-')
        cls.downloads = tempfile.mkdtemp(prefix='stb-web-downloads-')
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS + ['--user-data-dir=' + cls.profile,
                                      '--window-size=%d,%d' % DESK]:
            options.add_argument(flag)
        # The performance log holds the requests as the browser sent them, headers and all.
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL', 'performance': 'ALL'})
        cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        cls.driver.set_window_size(*DESK)
        cls.driver.execute_cdp_cmd('Browser.setDownloadBehavior',
                                   {'behavior': 'allow', 'downloadPath': cls.downloads})

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        shutil.rmtree(cls.downloads, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='stb-web-')
        self.parts = []
        self.driver.set_window_size(*DESK)
        self.driver.get('about:blank')
        self.driver.get_log('browser')  # what earlier cases left behind
        self.driver.get_log('performance')

    def tearDown(self):
        for part in reversed(self.parts):
            part.close()
        if self._failed():
            for name in sorted(os.listdir(self.dir)):
                if name.endswith('.log'):
                    with open(os.path.join(self.dir, name)) as f:
                        sys.stderr.write('--- %s\n%s\n' % (name, f.read()[-4000:]))
        shutil.rmtree(self.dir, ignore_errors=True)

    def _failed(self):
        result = getattr(getattr(self, '_outcome', None), 'result', None)
        if result is None:
            return False
        return any(test is self for test, _ in list(result.errors) + list(result.failures))

    # --- Parts ---

    def box(self, name, image, *extra):
        b = Box(self.dir, name, image, extra)
        self.parts.append(b)
        return b

    def station(self, ports, image, token=None, extra=(), listen='127.0.0.1'):
        s = Station(self.dir, ports, image, token, extra=extra, listen=listen)
        self.parts.append(s)
        return s

    # --- What the page shows ---

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def rows(self):
        return self.js('''return Array.from(document.querySelectorAll('#channel-rows tr')).map(r => ({
            port: r.cells[0].textContent, stable: r.cells[0].firstChild.title,
            state: r.dataset.state, words: r.cells[2].textContent,
            colour: r.cells[2].firstChild.className,
            background: getComputedStyle(r.cells[2].firstChild).backgroundColor,
            percent: r.cells[3].querySelector('progress').value,
            time: r.cells[4].textContent, eta: r.cells[5].textContent,
            good: r.cells[6].textContent, failed: r.cells[7].textContent,
            serial: r.querySelector('.serial-now').textContent,
            serial_result: r.querySelector('.serial-result').textContent,
            serial_placeholder: r.querySelector('.serial-field').placeholder}))''')

    def text(self, element_id):
        return self.js('return document.getElementById(arguments[0]).textContent', element_id)

    def shown(self, element_id):
        return self.js('const e = document.getElementById(arguments[0]);'
                       'return !!e && !e.hidden && e.offsetParent !== null', element_id)

    def click(self, element_id):
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.ID, element_id).click()

    def enabled(self, element_id):
        return self.js('return !document.getElementById(arguments[0]).disabled', element_id)

    def open_page(self, station):
        self.driver.get(station.url)
        wait_for('the page to show the station',
                 lambda: self.shown('app') and self.text('host') not in ('', '-'))
        wait_for('the live stream', lambda: self.text('live') == 'live')

    def start(self, station):
        """Starts the station from the page when it waits for its operator."""
        if station.snapshot()['state'] == 'idle':
            wait_for('Start to be enabled', lambda: self.enabled('start'))
            self.click('start')
        wait_for('the station to run', lambda: self.text('state') == 'running')

    def change_requests(self):
        """Every request that changes something the browser sent since the last call: method,
        path and Content-Type, as they went."""
        sent = []
        for entry in self.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            if message.get('method') != 'Network.requestWillBeSent':
                continue
            request = message['params']['request']
            if request['method'] in ('POST', 'PUT', 'PATCH', 'DELETE'):
                headers = {k.lower(): v for k, v in request.get('headers', {}).items()}
                sent.append((request['method'], urllib.parse.urlsplit(request['url']).path,
                             headers.get('content-type')))
        return sent

    def sign_in(self, station):
        self.driver.get(station.url)
        wait_for('the login', lambda: self.shown('login'))
        field = self.driver.find_element('id', 'login-token')
        field.send_keys(station.token)
        field.submit()
        wait_for('the station', lambda: self.shown('app') and self.text('host') not in ('', '-'))
        wait_for('the live stream', lambda: self.text('live') == 'live')

    def serial_field(self, index):
        return self.driver.find_element(
            'css selector', '#channel-rows tr[data-index="%d"] .serial-field' % index)

    def csp_violations(self):
        return [e for e in self.driver.get_log('browser')
                if 'Content Security Policy' in e.get('message', '')]

    def severe_console_entries(self):
        return [e for e in self.driver.get_log('browser') if e.get('level') == 'SEVERE']

    # --- Cases ---

    def test_two_ports_go_from_waiting_to_ok(self):
        image = sample_image(self.dir, 'fw.bin', 32768)
        a = self.box('a', image, '--line-rate')
        b = self.box('b', image, '--line-rate')
        station = self.station([a.link, b.link], image)
        self.open_page(station)
        # The header carries the station's facts as its snapshot gives them.
        snap = station.snapshot()
        self.assertEqual(self.text('host'), snap['host'])
        self.assertEqual(self.text('version'), snap['version'])
        with open(image, 'rb') as f:
            sha256 = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(self.text('file-sha'), snap['file'].get('sha256', '-'))
        if 'sha256' in snap['file']:
            self.assertEqual(snap['file']['sha256'], sha256)
        self.assertEqual(self.text('file-crc'), snap['file']['image_crc'])
        self.assertEqual(self.text('file-name'), 'fw.bin')
        self.assertIn('32,797 bytes', self.text('file-size'))

        # Measured, not asserted: how soon the page shows the station.
        timing = self.js('''const nav = performance.getEntriesByType('navigation')[0];
            const shown = performance.getEntriesByName('station-shown')[0];
            return [nav.domContentLoadedEventEnd, nav.loadEventEnd, shown ? shown.startTime : -1,
                    nav.transferSize || 0]''')
        sys.stderr.write('measured: DOM ready %.0f ms, loaded %.0f ms, station shown %.0f ms\n'
                         % tuple(timing[:3]))
        self.start(station)
        seen = {a.link: [], b.link: []}
        sending = {}

        def both_ok():
            # One reading of the rows serves both the history and the verdict: two readings
            # could see a row turn OK between them.
            rows = self.rows()
            for row in rows:
                states = seen.setdefault(row['port'], [])
                if not states or states[-1] != row['state']:
                    states.append(row['state'])
                if row['state'] == 'sending' and 0 < row['percent'] < 100 and row['eta']:
                    sending[row['port']] = row
            return len(rows) == 2 and all(r['state'] == 'ok' for r in rows) and rows

        fetches_before = self.js('return performance.getEntriesByType("resource")'
                                 '.filter(e => e.name.endsWith("/api/v1/station")).length')
        began = time.monotonic()
        rows = wait_for('both rows to show OK', both_ok, every=0.1)
        fetches = self.js('return performance.getEntriesByType("resource")'
                          '.filter(e => e.name.endsWith("/api/v1/station")).length') - fetches_before
        sys.stderr.write('measured: %d snapshots in %.1f s of two updates (%.1f per second)\n'
                         % (fetches, time.monotonic() - began,
                            fetches / max(time.monotonic() - began, 0.001)))
        for row in rows:
            self.assertEqual(row['words'], 'OK - remove box')
            self.assertIn('ok', row['colour'].split())
            self.assertEqual(row['background'], 'rgb(30, 142, 62)')  # the station window's green
            self.assertEqual(row['percent'], 100)
            self.assertEqual(row['good'], '1')
            self.assertEqual(row['failed'], '0')
        for port, states in seen.items():
            self.assertEqual(states[-1], 'ok', port)
            self.assertIn('sending', states, '%s went %s' % (port, states))
            self.assertLess(states.index('sending'), states.index('ok'))
            # A box at the line rate streams for seconds: the row showed its progress and ETA.
            self.assertIn(port, sending, 'no progress seen on %s: %s' % (port, states))
        self.assertEqual(self.severe_console_entries(), [])

    def test_refused_box_is_red_with_its_reason(self):
        image = sample_image(self.dir, 'fw.bin', 4096)
        a = self.box('a', image, '--search-reply', 'cc')
        station = self.station([a.link], image)
        self.open_page(station)
        self.start(station)
        row = wait_for('the refused box', lambda: [r for r in self.rows() if r['state'] == 'failed'])[0]
        self.assertTrue(row['words'].startswith('FAILED: '), row['words'])
        self.assertTrue(row['words'].endswith(' - remove box'), row['words'])
        self.assertIn('failed', row['colour'].split())
        self.assertEqual(row['background'], 'rgb(198, 40, 40)')  # the station window's red
        self.assertEqual(row['failed'], '1')
        self.assertEqual(row['good'], '0')
        # The record says the same, and the table shows it in its words.
        record = wait_for('the record', lambda: station.record_file())[0]
        self.assertEqual(record['outcome'], 'version-error')
        self.assertIn(record['message'], row['words'])
        table = wait_for('the record row', lambda: self.js(
            'return Array.from(document.querySelectorAll("#record-rows tr")).map(r => r.cells[2].textContent)'))
        self.assertEqual(table, ['version-error'])
        self.assertIn('version-error 1', self.text('total-failed'))

    def test_stop_and_abort(self):
        from selenium.webdriver.common.keys import Keys
        # A large file at the line rate: the box is mid-stream long enough to abort it.
        image = sample_image(self.dir, 'fw.bin', 600000)
        a = self.box('a', image, '--line-rate')
        station = self.station([a.link], image)
        self.open_page(station)
        self.start(station)
        wait_for('the box to be sending', lambda: self.rows()[0]['state'] == 'sending')
        self.assertFalse(self.enabled('start'))
        self.assertFalse(self.enabled('file-input'), 'no upload while boxes run')

        # Abort asks first; the keyboard reaches it, and "Do not abort" is the default.
        self.driver.find_element('id', 'abort').send_keys(Keys.ENTER)
        wait_for('the question', lambda: self.js('return document.getElementById("abort-dialog").open'))
        self.assertEqual(self.js('return document.activeElement.id'), 'abort-no')
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        wait_for('the question to close', lambda: not self.js('return document.getElementById("abort-dialog").open'))
        time.sleep(1.0)
        self.assertEqual(self.rows()[0]['state'], 'sending')
        self.assertEqual(station.snapshot()['state'], 'running')

        # Stop: the running update goes on, no new box is taken.
        self.click('stop')
        wait_for('stopping', lambda: self.text('state') == 'stopping')
        self.assertEqual(self.rows()[0]['state'], 'sending')
        self.assertFalse(self.enabled('stop'))
        # Abort, and yes: the update is cut off and the box needs another.
        self.click('abort')
        wait_for('the question', lambda: self.js('return document.getElementById("abort-dialog").open'))
        self.click('abort-yes')
        wait_for('the station to be idle', lambda: self.text('state') == 'idle')
        record = wait_for('the record', lambda: station.record_file())[0]
        self.assertEqual(record['outcome'], 'stopped')
        self.assertIn(self.rows()[0]['state'], ('failed', 'waiting'))
        self.assertTrue(self.enabled('start'))
        self.assertTrue(self.enabled('file-input'))
        # Each verb said it was JSON: without an Origin the station takes a change no other way.
        changes = self.change_requests()
        paths = [path for _, path, _ in changes]
        self.assertIn('/api/v1/station/stop', paths)
        self.assertIn('/api/v1/station/abort', paths)
        for method, path, content_type in changes:
            self.assertEqual((method, path, content_type), ('POST', path, 'application/json'))

    def test_upload_shows_reasons_or_facts(self):
        image = sample_image(self.dir, 'fw.bin', 4096)
        a = self.box('a', image)
        station = self.station([a.link], image)
        self.open_page(station)
        if station.snapshot()['state'] != 'idle':
            self.click('stop')
            wait_for('the station to be idle', lambda: self.text('state') == 'idle')
        wait_for('the file picker', lambda: self.enabled('file-input'))
        # The file named at the start is said to be one, and is not the page's to drop.
        self.assertIn('named at the start', self.text('file-origin'))
        self.assertFalse(self.js('return !document.getElementById("file-drop").hidden'))

        # A file cut short: the loader's reasons, as the station's loader gives them.
        with open(image, 'rb') as f:
            data = f.read()
        bad = os.path.join(self.dir, 'short.bin')
        with open(bad, 'wb') as f:
            f.write(data[:len(data) // 2])
        status, body = station.api('PUT', '/api/v1/image', data[:len(data) // 2],
                                   'application/octet-stream')
        self.assertEqual(status, 422)
        expected = json.loads(body)['reasons']
        self.assertTrue(expected)
        self.driver.find_element('id', 'file-input').send_keys(bad)
        reasons = wait_for('the reasons', lambda: self.js(
            'return Array.from(document.querySelectorAll("#upload-result li")).map(l => l.textContent)'))
        self.assertEqual(reasons, expected)
        self.assertIn('short.bin was rejected', self.text('upload-result'))
        self.assertIn('bad', self.js('return document.getElementById("upload-result").className'))

        # A good file dropped on the page: its facts, in the result and in the file card.
        good = sample_image(self.dir, 'next.bin', 20000)
        with open(good, 'rb') as f:
            good_bytes = f.read()
        good_sha = hashlib.sha256(good_bytes).hexdigest()
        self.js('''const bytes = Uint8Array.from(atob(arguments[0]), c => c.charCodeAt(0));
            const files = new DataTransfer();
            files.items.add(new File([bytes], 'next.bin', {type: 'application/octet-stream'}));
            const drop = document.getElementById('drop');
            drop.dispatchEvent(new DragEvent('dragover', {dataTransfer: files, bubbles: true, cancelable: true}));
            drop.dispatchEvent(new DragEvent('drop', {dataTransfer: files, bubbles: true, cancelable: true}));''',
                base64.b64encode(good_bytes).decode())
        wait_for('the new facts', lambda: self.text('file-size').startswith('20,029 bytes'))
        facts = station.snapshot()['file']
        self.assertEqual(facts.get('sha256', good_sha), good_sha)
        self.assertEqual(self.text('file-sha'), facts.get('sha256', '-'))
        self.assertIn('Loaded next.bin', self.text('upload-result'))
        self.assertIn(facts['image_crc'], self.text('upload-result'))
        self.assertEqual(self.text('file-crc'), facts['image_crc'])
        self.assertEqual(self.text('file-target'), facts['target_id'])
        self.assertIn('20,029 bytes', self.text('file-size'))
        # Where it came from: uploaded from this browser's address, under its own name.
        self.assertEqual(facts['source'], 'uploaded')
        self.assertEqual(facts['name'], 'next.bin')
        self.assertEqual(facts['upload']['name'], 'next.bin')
        self.assertIn('uploaded ', self.text('file-origin'))
        self.assertIn('by 127.0.0.1', self.text('file-origin'))
        self.assertEqual(self.text('file-name'), 'next.bin')
        # Both files went as what they are: application/octet-stream.
        uploads = [c for c in self.change_requests() if c[1] == '/api/v1/image']
        self.assertEqual(uploads, [('PUT', '/api/v1/image', 'application/octet-stream')] * 2)

        # Dropped from the page: the station has no file, and Start waits for one.
        wait_for('the drop button', lambda: self.js(
            'return !document.getElementById("file-drop").hidden'))
        self.click('file-drop')
        wait_for('no file', lambda: station.snapshot()['file'] is None)
        wait_for('the file card to say so', lambda: self.js(
            'return !document.getElementById("file-none").hidden'))
        self.assertFalse(self.enabled('start'))
        self.assertIn('dropped', self.text('upload-result'))

    def test_record_table_and_csv_match_the_record_file(self):
        image = sample_image(self.dir, 'fw.bin', 4096)
        a = self.box('a', image, '--boxes', '2')
        b = self.box('b', image, '--boxes', '2', '--fail-box', '1', '--search-reply', 'cc')
        station = self.station([a.link, b.link], image)
        self.open_page(station)
        self.start(station)
        wait_for('four records', lambda: len(station.record_file()) == 4)
        on_disk = station.record_file()
        table = wait_for('four rows', lambda: (lambda r: len(r) == 4 and r)(self.js(
            'return Array.from(document.querySelectorAll("#record-rows tr")).map(r => ({id: r.dataset.id,'
            ' port: r.cells[1].textContent, outcome: r.cells[2].textContent, message: r.cells[3].textContent,'
            ' stream: r.cells[6].textContent}))')))
        # Newest first: the file's order turned round.
        self.assertEqual([r['id'] for r in table], [r['id'] for r in on_disk][::-1])
        for row in table:
            record = next(r for r in on_disk if r['id'] == row['id'])
            self.assertEqual(row['port'], record['port'])
            self.assertEqual(row['outcome'], record['outcome'])
            self.assertEqual(row['message'], record['message'])
            stream_s = record['phase_s']['stream']
            self.assertEqual(row['stream'], '-' if stream_s is None else '%.1f' % stream_s)

        # The charts count the same records: per hour, by outcome, and per port.
        good = sum(1 for r in on_disk if r['outcome'] == 'ok')
        wait_for('the charts', lambda: self.js(
            'const c = Chart.getChart("chart-hours");'
            'return c && c.data.datasets[0].data.reduce((a, b) => a + b, 0)') == good)
        self.assertEqual(self.js('return Chart.getChart("chart-hours").data.datasets[1].data'
                                 '.reduce((a, b) => a + b, 0)'), 4 - good)
        self.assertEqual(self.js('const c = Chart.getChart("chart-outcomes");'
                                 'return [c.data.labels, c.data.datasets[0].data]'),
                         [['version-error'], [1]])
        phases = self.js('return Array.from(document.querySelectorAll("#phase-rows tr"))'
                         '.map(r => [r.cells[0].textContent, r.cells[1].textContent])')
        self.assertEqual(sorted(phases), sorted([[a.link, '2'], [b.link, '1']]))
        self.assertEqual(self.js('return Chart.getChart("chart-phases").data.labels'),
                         sorted([a.link, b.link]))

        # The filters: by outcome, then by port.
        from selenium.webdriver.support.ui import Select
        Select(self.driver.find_element('id', 'filter-outcome')).select_by_value('version-error')
        shown = self.js('return Array.from(document.querySelectorAll("#record-rows tr")).map(r => r.dataset.id)')
        self.assertEqual(shown, [r['id'] for r in on_disk if r['outcome'] == 'version-error'][::-1])
        Select(self.driver.find_element('id', 'filter-outcome')).select_by_value('')
        Select(self.driver.find_element('id', 'filter-port')).select_by_value(a.link)
        shown = self.js('return Array.from(document.querySelectorAll("#record-rows tr")).map(r => r.dataset.id)')
        self.assertEqual(shown, [r['id'] for r in on_disk if r['port'] == a.link][::-1])

        # The CSV download: the same records, field by field.
        for name in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, name))
        self.click('download-csv')
        path = wait_for('the CSV file', lambda: [os.path.join(self.downloads, n) for n in os.listdir(self.downloads)
                                                 if n.endswith('.csv')])[0]
        with open(path, newline='') as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([r['id'] for r in rows], [r['id'] for r in on_disk])
        for row, record in zip(rows, on_disk):
            for field in ('port', 'outcome', 'message', 'image_crc', 'target_id'):
                self.assertEqual(row[field], str(record[field]), field)
        # The JSON Lines download is the record file's records.
        self.click('download-jsonl')
        path = wait_for('the JSON Lines file', lambda: [os.path.join(self.downloads, n) for n in os.listdir(self.downloads)
                                                        if n.endswith('.jsonl')])[0]
        with open(path) as f:
            self.assertEqual([json.loads(line) for line in f if line.strip()], on_disk)

    def test_cut_stream_warns_and_catches_up(self):
        image = sample_image(self.dir, 'fw.bin', 4096)
        a = self.box('a', image)
        station = self.station([a.link], image)
        proxy = CutProxy(station.port)
        self.parts.append(proxy)
        self.driver.get('http://127.0.0.1:%d/' % proxy.port)
        wait_for('the live stream', lambda: self.text('live') == 'live')
        self.assertFalse(self.shown('link-banner'))
        self.start(station)

        # Cut, and keep the station out of reach: the page says so at once.
        proxy.cut(refuse=True)
        cut_at = time.monotonic()
        wait_for('the warning', lambda: self.shown('link-banner'), limit=10)
        self.assertLess(time.monotonic() - cut_at, 5.0)
        self.assertEqual(self.text('live'), 'not live')
        self.assertIn('out of date', self.text('link-banner'))
        # Meanwhile the station changes: a script stops it through the same API.
        status, _ = station.api('POST', '/api/v1/station/stop', content_type='application/json')
        self.assertEqual(status, 200)
        wait_for('the station to be idle', lambda: station.snapshot()['state'] == 'idle')
        time.sleep(1.5)
        self.assertTrue(self.shown('link-banner'), 'the warning stays while the link is down')
        self.assertEqual(self.text('state'), 'running', 'nothing new can have arrived')

        # Back: the page reconnects by itself and shows what happened in between.
        proxy.cut(refuse=False)
        wait_for('the stream back', lambda: self.text('live') == 'live')
        wait_for('the warning gone', lambda: not self.shown('link-banner'))
        wait_for('the station idle on the page', lambda: self.text('state') == 'idle')
        self.assertTrue(self.enabled('start'))

    def test_silent_stream_is_taken_for_dead(self):
        # A connection that stays open but carries nothing, not even the station's pings: the
        # page must not go on looking live.
        image = sample_image(self.dir, 'fw.bin', 4096)
        a = self.box('a', image)
        station = self.station([a.link], image)
        proxy = CutProxy(station.port)
        self.parts.append(proxy)
        self.driver.get('http://127.0.0.1:%d/' % proxy.port)
        wait_for('the live stream', lambda: self.text('live') == 'live')
        proxy.frozen = True
        frozen_at = time.monotonic()
        wait_for('the warning', lambda: self.shown('link-banner'), limit=LIMIT)
        # Not before the station's pings (every 15 s) have had time to come.
        self.assertGreater(time.monotonic() - frozen_at, 15.0)
        self.assertEqual(self.text('live'), 'not live')
        self.assertIn('no word from the station', self.text('link-banner'))
        proxy.frozen = False
        wait_for('the stream back', lambda: self.text('live') == 'live')
        wait_for('the warning gone', lambda: not self.shown('link-banner'))

    def test_token_login(self):
        image = sample_image(self.dir, 'fw.bin', 4096)
        a = self.box('a', image)
        token = 'tok-' + hashlib.sha256(os.urandom(16)).hexdigest()[:24]
        station = self.station([a.link], image, token=token)
        self.driver.get(station.url)
        wait_for('the login', lambda: self.shown('login'))
        self.assertFalse(self.shown('app'))
        self.assertEqual(self.text('host'), '-', 'nothing of the station before signing in')

        field = self.driver.find_element('id', 'login-token')
        field.send_keys('wrong-' + token)
        self.click('login-submit')
        wait_for('the refusal', lambda: 'not accepted' in self.text('login-error'))
        self.assertFalse(self.shown('app'))
        self.assertIsNone(self.js('return sessionStorage.getItem("stb-update-token")'))

        field.clear()
        field.send_keys(token)
        field.submit()
        wait_for('the station', lambda: self.shown('app') and self.text('host') not in ('', '-'))
        self.assertFalse(self.shown('login'))
        wait_for('the live stream', lambda: self.text('live') == 'live')
        self.assertEqual(self.js('return sessionStorage.getItem("stb-update-token")'), token)
        self.assertNotIn(token, self.driver.current_url)
        # A download carries the token too.
        for name in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, name))
        self.click('download-jsonl')
        wait_for('the JSON Lines file', lambda: [n for n in os.listdir(self.downloads)
                                                 if n.endswith('.jsonl')])
        self.assertTrue(self.shown('app'))
        # The tab keeps it: a reload goes straight to the station.
        self.driver.refresh()
        wait_for('the station again', lambda: self.shown('app') and self.text('host') not in ('', '-'))
        self.assertFalse(self.shown('login'))
        # Signing out forgets it.
        self.click('sign-out')
        wait_for('the login again', lambda: self.shown('login'))
        self.assertIsNone(self.js('return sessionStorage.getItem("stb-update-token")'))

    def test_desk_and_tablet_layouts(self):
        # Every colour at once: a box streaming for about 11 s, one refused every few seconds,
        # boxes updated one after another, and a port that is not there.
        image = sample_image(self.dir, 'fw.bin', 131072)
        a = self.box('ttyUSB0', image, '--line-rate')
        b = self.box('ttyUSB1', image, '--search-reply', 'cc')
        c = self.box('ttyUSB2', image)
        missing = os.path.join(self.dir, 'ttyUSB3')
        station = self.station([a.link, b.link, c.link, missing], image)
        self.open_page(station)
        self.start(station)

        def every_state():
            rows = {r['port']: r for r in self.rows()}
            return (rows[a.link]['state'] == 'sending' and rows[a.link]['percent'] >= 30 and
                    # Refused, and told to be taken away once it has stayed a while.
                    rows[b.link]['state'] in ('failed', 'remove-box') and
                    int(rows[c.link]['good']) >= 1 and
                    rows[missing]['state'] == 'port-missing') and rows

        rows = wait_for('a box mid-stream, a refused one, a good one and a missing port',
                        every_state, every=0.05)
        self.assertIn('port', rows[missing]['colour'].split())
        self.assertEqual(rows[missing]['background'], 'rgb(245, 166, 35)')  # amber
        self.assertIn('running', rows[a.link]['colour'].split())
        self.assertEqual(rows[a.link]['background'], 'rgb(31, 95, 191)')  # blue
        for name, size in (('desk', DESK), ('tablet', TABLET)):
            self.driver.set_window_size(*size)
            time.sleep(0.5)
            # Nothing of the page runs off its side; the controls are on screen.
            overflow = self.js('return document.documentElement.scrollWidth - window.innerWidth')
            self.assertLessEqual(overflow, 0, name)
            for element in ('start', 'stop', 'abort', 'file-pick', 'channels'):
                box = self.js('const r = document.getElementById(arguments[0]).getBoundingClientRect();'
                              'return [r.left, r.right, r.width]', element)
                self.assertGreaterEqual(box[0], 0, (name, element))
                self.assertLessEqual(box[1], size[0], (name, element))
                self.assertGreater(box[2], 0, (name, element))
            if ARGS.screenshots:
                os.makedirs(ARGS.screenshots, exist_ok=True)
                self.driver.save_screenshot(os.path.join(ARGS.screenshots, 'stb-update-web-%s.png' % name))

    def test_page_under_its_security_policy_and_in_no_frame(self):
        image = sample_image(self.dir, 'fw.bin', 4096)
        a = self.box('a', image, '--boxes', '2', '--fail-box', '2', '--search-reply', 'cc')
        station = self.station([a.link], image)
        self.open_page(station)
        self.start(station)
        wait_for('two records', lambda: len(station.record_file()) == 2)
        # Rows, records and all three charts drawn with what the records say.
        wait_for('the row', lambda: self.rows()[0]['good'] == '1' and self.rows()[0]['failed'] == '1')
        wait_for('the record rows', lambda: self.js(
            'return document.querySelectorAll("#record-rows tr").length') == 2)
        wait_for('the charts', lambda: self.js(
            'const c = Chart.getChart("chart-hours"), o = Chart.getChart("chart-outcomes"),'
            ' p = Chart.getChart("chart-phases");'
            'return c && o && p && c.data.datasets[0].data.reduce((a, b) => a + b, 0) === 1 &&'
            ' o.data.labels.length === 1 && p.data.labels.length === 1'))
        self.assertTrue(self.js('return Array.from(document.querySelectorAll("canvas"))'
                                '.every(c => c.width > 0 && c.height > 0)'))
        self.assertEqual(self.csp_violations(), [])
        # Nothing of the page carries a style attribute but the charts' canvases, which Chart.js
        # sizes through the style object (which the policy allows).
        self.assertEqual(self.js('return Array.from(document.querySelectorAll("[style]"))'
                                 '.filter(e => e.tagName !== "CANVAS").map(e => e.outerHTML.slice(0, 80))'), [])

        # The answers' headers: the policy on the page, its files and the API.
        for path in ('/', '/static/app.js', '/static/style.css', '/api/v1/station'):
            status, headers, _ = station.answer('GET', path)
            self.assertEqual(status, 200, path)
            policy = [d.strip() for d in headers.get('Content-Security-Policy', '').split(';')]
            self.assertIn("frame-ancestors 'none'", policy, path)
            self.assertIn("script-src 'self'", policy, path)
            self.assertIn("style-src 'self'", policy, path)
            self.assertNotIn('unsafe-inline', headers.get('Content-Security-Policy'), path)
            self.assertEqual(headers.get('X-Frame-Options'), 'DENY', path)
            self.assertEqual(headers.get('Referrer-Policy'), 'no-referrer', path)
        # The page as served holds nothing inline for the policy to refuse.
        _, _, page = station.answer('GET', '/')
        markup = Markup()
        markup.feed(page.decode())
        self.assertEqual(markup.inline, [])

        # The log does tell a violation: a style attribute set from a script is refused.
        self.js('document.getElementById("chart-note").setAttribute("style", "color: rgb(255, 0, 0)")')
        wait_for('the refusal in the log', self.csp_violations)
        self.assertNotEqual(self.js('return getComputedStyle(document.getElementById("chart-note")).color'),
                            'rgb(255, 0, 0)')

        # Another site's page that frames the station gets an error page in the frame, not the
        # station's page; a page of its own in the next frame shows that frames do load.
        site = OtherSite(os.path.join(self.dir, 'site'), {
            'framer.html': '<!DOCTYPE html><title>another site</title>'
                           '<iframe id="station" src="%s" width="600" height="400"></iframe>'
                           '<iframe id="own" src="own.html"></iframe>' % station.url,
            'own.html': '<!DOCTYPE html><p id="own-text">a page of its own</p>',
        })
        self.parts.append(site)
        self.driver.get(site.url('framer.html'))
        self.driver.switch_to.frame('own')
        wait_for('the own frame', lambda: self.text('own-text') == 'a page of its own')
        self.driver.switch_to.default_content()
        refusal = wait_for('the refusal in the log', lambda: [
            e for e in self.driver.get_log('browser') if 'frame-ancestors' in e.get('message', '')])
        self.assertIn('127.0.0.1:%d' % station.port, refusal[0]['message'])
        self.driver.switch_to.frame('station')
        inside = wait_for('the frame to settle', lambda: (lambda r: r['ready'] == 'complete' and r)(self.js(
            'return {ready: document.readyState, url: location.href,'
            ' station: ["app", "login", "channel-rows", "station-name"]'
            '.filter(id => document.getElementById(id) !== null)}')))
        self.driver.switch_to.default_content()
        self.assertEqual(inside['station'], [], inside)
        self.assertFalse(inside['url'].startswith(station.url), inside)

    def test_slots_serials_and_who(self):
        from selenium.webdriver.common.keys import Keys
        image = sample_image(self.dir, 'fw.bin', 4096)
        a = self.box('a', image, '--boxes', '1')
        b = self.box('b', image, '--boxes', '1')
        # The --port channel first (index 0, no slot), then the slot A1 (index 1).
        station = self.station([b.link], image, extra=[
            '--slot', 'A1=' + a.link, '--require-serial', '--station-name', 'line-3',
            '--operator', 'Ann Smith'])
        self.open_page(station)
        snap = station.snapshot()
        # The header shows what the station's JSON says: its name (else its host) and operator.
        self.assertEqual(self.text('station-name'), snap.get('station') or snap['host'])
        self.assertIn(self.text('station-name'), self.driver.title)
        self.assertEqual(self.shown('operator-line'), bool(snap.get('operator')))
        self.assertEqual(self.text('operator'), snap.get('operator') or '')
        self.assertEqual(snap['warnings'], [])
        self.assertFalse(self.shown('warning-banner'))

        rows = wait_for('both rows to wait for a serial', lambda: (lambda r: len(r) == 2 and all(
            x['serial_placeholder'] == 'scan serial' for x in r) and r)(self.rows()))
        # A slot names its row; the port is where its link leads.
        self.assertEqual(rows[0]['port'], b.link)
        self.assertEqual(snap['channels'][1]['slot'], 'A1')
        self.assertEqual(rows[1]['port'], 'A1 (%s)' % snap['channels'][1]['port'])
        self.assertEqual([r['serial'] for r in rows], ['', ''])

        # A serial the station refuses: the row's field says why, in the API's words, and keeps
        # the text for the next scan to replace.
        bad = 'SN-\u00e97'
        status, body = station.api('POST', '/api/v1/channels/A1/serial',
                                   json.dumps({'serial': bad}).encode(), 'application/json')
        self.assertEqual(status, 422)
        reason = json.loads(body)['message']
        field = self.serial_field(1)
        field.click()
        field.send_keys(bad + Keys.ENTER)
        wait_for('the refusal', lambda: reason in self.rows()[1]['serial_result'])
        self.assertIn('not taken', self.rows()[1]['serial_result'])
        self.assertEqual(field.get_attribute('value'), bad)
        self.assertEqual(self.js('return document.activeElement === arguments[0] &&'
                                 ' arguments[0].selectionStart === 0 &&'
                                 ' arguments[0].selectionEnd === arguments[0].value.length', field), True)
        self.assertIsNone(station.snapshot()['channels'][1]['serial'])

        # As a scanner types: the text and Enter, straight over the refused one.
        field.send_keys('SN-A1-0001' + Keys.ENTER)
        wait_for('the serial taken', lambda: self.rows()[1]['serial_result'] == 'taken: SN-A1-0001')
        self.assertEqual(field.get_attribute('value'), '')
        # The row without a slot, by its index.
        other = self.serial_field(0)
        other.click()
        other.send_keys('SN-B-0002' + Keys.ENTER)
        wait_for('the other serial taken', lambda: self.rows()[0]['serial_result'] == 'taken: SN-B-0002')

        # Each box was held for its serial and is recorded with it, in its own slot.
        records = wait_for('two records', lambda: (lambda r: len(r) == 2 and r)(station.record_file()))
        by_slot = {r.get('slot'): r for r in records}
        self.assertEqual(by_slot['A1']['serial'], 'SN-A1-0001')
        self.assertEqual(by_slot[None]['serial'], 'SN-B-0002')
        self.assertEqual(by_slot[None]['port'], b.link)
        for record in records:
            self.assertEqual(record['outcome'], 'ok')

        # Every serial went to the route a script uses, as JSON.
        changes = [c for c in self.change_requests() if c[1].endswith('/serial')]
        self.assertEqual(changes, [('POST', '/api/v1/channels/A1/serial', 'application/json')] * 2 +
                         [('POST', '/api/v1/channels/0/serial', 'application/json')])
        self.assertEqual(self.csp_violations(), [])

    def test_station_name_and_operator(self):
        image = sample_image(self.dir, 'fw.bin', 4096)
        station = self.station([os.path.join(self.dir, 'ttyNone')], image, extra=[
            '--station-name', 'line-3 east', '--operator', 'Ann Smith'])
        snap = station.snapshot()
        missing = [field for field in ('station', 'operator') if field not in snap]
        if missing:
            self.skipTest('GET /api/v1/station has no ' + ' and no '.join(missing))
        self.assertEqual(snap['station'], 'line-3 east')
        self.assertEqual(snap['operator'], 'Ann Smith')
        self.open_page(station)
        self.assertEqual(self.text('station-name'), 'line-3 east')
        self.assertEqual(self.text('host'), snap['host'])
        self.assertIn('line-3 east', self.driver.title)
        self.assertTrue(self.shown('operator-line'))
        self.assertEqual(self.text('operator'), 'Ann Smith')

    def test_warnings_banner(self):
        # Plain HTTP beyond loopback: the station warns that the token crosses the network in the
        # clear. The test still reaches it through 127.0.0.1.
        image = sample_image(self.dir, 'fw.bin', 4096)
        token = 'tok-' + hashlib.sha256(os.urandom(16)).hexdigest()[:24]
        station = self.station([os.path.join(self.dir, 'ttyNone')], image, token=token,
                               extra=['--allow-plain-http'], listen='0.0.0.0')
        warnings = station.snapshot()['warnings']
        self.assertTrue(warnings)
        self.sign_in(station)
        wait_for('the warning banner', lambda: self.shown('warning-banner'))
        shown = self.js('return Array.from(document.querySelectorAll("#warning-banner p"))'
                        '.map(p => p.textContent)')
        self.assertEqual(shown, warnings)
        self.assertIn('in the clear', self.text('warning-banner'))
        self.assertNotIn(token, self.text('warning-banner'))
        # It stays through the snapshots that follow, and the link banner is another.
        self.assertFalse(self.shown('link-banner'))
        wait_for('a later snapshot', lambda: self.js(
            'return performance.getEntriesByType("resource")'
            '.filter(e => e.name.endsWith("/api/v1/station")).length') >= 2)
        self.assertTrue(self.shown('warning-banner'))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--cli', required=True, help='stb-update-cli')
    parser.add_argument('--emulator', required=True, help='stb-emulator')
    parser.add_argument('--screenshots', help='save the page at both sizes into this folder')
    ARGS, rest = parser.parse_known_args()
    try:
        import selenium  # noqa: F401
    except ImportError:
        print('skipped: python3-selenium is not installed')
        return SKIP
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            print('skipped: %s is not installed' % program)
            return SKIP
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
