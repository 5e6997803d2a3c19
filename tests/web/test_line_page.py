#!/usr/bin/env python3
"""The line page in headless Chromium: three real stations (stb-update-cli --station --listen on
box emulators) sending their records to a private PostgreSQL server, followed by
stb-update-cli --line. One is stopped mid-run, one meets a record fault, one is killed: the
tiles say so, the yield table is what the README's query says over the same records, the
console stays clean and nothing is fetched from anywhere but the line service."""

import argparse
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_page as station_page  # noqa: E402  (its stations, boxes and browser flags)

SKIP = 77
PG_BIN = '/usr/lib/postgresql/15/bin'
WALL = (1920, 1080)
TABLET = (768, 1024)
LIMIT = 120.0  # seconds: generous, a loaded two-core machine

ARGS = None
wait_for = station_page.wait_for


class PgServer:
    """A PostgreSQL server of the test's own on 127.0.0.1 (as nobody when the test is root)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='stb-line-pg-')
        self.data = os.path.join(self.root, 'data')
        self.sockets = os.path.join(self.root, 'sockets')
        os.mkdir(self.sockets)
        self.prefix = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam('nobody')
            for path in (self.root, self.sockets):
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
            self.prefix = ['/usr/bin/setpriv', '--reuid=%d' % nobody.pw_uid,
                           '--regid=%d' % nobody.pw_gid, '--clear-groups', '--']
        self.port = station_page.free_port()
        self._run([PG_BIN + '/initdb', '-D', self.data, '-U', 'postgres', '--auth=trust',
                   '-E', 'UTF8', '--locale=C', '--no-sync'])
        self._run([PG_BIN + '/pg_ctl', '-D', self.data, '-l', os.path.join(self.root, 'log'),
                   '-w', '-t', '100', '-o', '-p %d -k %s -c listen_addresses=127.0.0.1' %
                   (self.port, self.sockets), 'start'])
        self.sql('CREATE DATABASE line', database='postgres')

    def _run(self, command):
        subprocess.run(self.prefix + command, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.STDOUT, cwd='/')

    @property
    def uri(self):
        return 'postgresql://postgres@127.0.0.1:%d/line' % self.port

    def sql(self, text, database='line'):
        """The rows of a statement, each a list of texts."""
        out = subprocess.run(['psql', '-X', '-q', '-A', '-t', '-F', '\t', '-h', '127.0.0.1',
                              '-p', str(self.port), '-U', 'postgres', '-d', database,
                              '-v', 'ON_ERROR_STOP=1', '-c', text],
                             check=True, capture_output=True, text=True).stdout
        return [line.split('\t') for line in out.splitlines() if line]

    def close(self):
        subprocess.run(self.prefix + [PG_BIN + '/pg_ctl', '-D', self.data, '-m', 'immediate',
                                      '-w', 'stop'], stdout=subprocess.DEVNULL,
                       stderr=subprocess.STDOUT, cwd='/')
        shutil.rmtree(self.root, ignore_errors=True)


def readme_query():
    """The yield query as the README shows it, under "## The line"."""
    with open(ARGS.readme) as f:
        text = f.read()
    section = text[text.index('## The line'):]
    return re.search(r'```sql\n(.*?)\n```', section, re.S).group(1)


class LineService:
    def __init__(self, directory, config):
        self.port = station_page.free_port()
        path = os.path.join(directory, 'line.conf')
        with open(path, 'w') as f:
            f.write(config)
        self.log_path = os.path.join(directory, 'line.log')
        self.log = open(self.log_path, 'w')
        self.process = subprocess.Popen(
            [ARGS.cli, '--line', '--config', path, '--listen', '127.0.0.1:%d' % self.port],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_for('the line service', self._answers, limit=30, every=0.1)

    @property
    def url(self):
        return 'http://127.0.0.1:%d/' % self.port

    def _answers(self):
        if self.process.poll() is not None:
            raise AssertionError('the line service ended: ' + open(self.log_path).read())
        return self.line() is not None

    def line(self):
        try:
            with urllib.request.urlopen(self.url + 'api/v1/line', timeout=10) as r:
                return json.loads(r.read())
        except OSError:
            return None

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


PROMETHEUS = '/usr/bin/prometheus'
PROMETHEUS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                              'packaging', 'prometheus')


class Prometheus:
    """The real Prometheus with the shipped configuration and rules, scraping and evaluating
    each second, the given stations in its list."""

    def __init__(self, directory, stations, token_file=None):
        self.dir = os.path.join(directory, 'prometheus')
        os.mkdir(self.dir)
        with open(os.path.join(PROMETHEUS_DIR, 'prometheus.yml')) as f:
            config = f.read()
        config = config.replace('scrape_interval: 15s', 'scrape_interval: 1s')
        config = config.replace('evaluation_interval: 15s', 'evaluation_interval: 1s')
        if token_file:
            # A station that wants a token takes it from a scrape too (the others take any).
            config = config.replace('    honor_labels: true\n', '    honor_labels: true\n'
                                    '    authorization:\n      credentials_file: %s\n' % token_file)
        with open(os.path.join(self.dir, 'prometheus.yml'), 'w') as f:
            f.write(config)
        shutil.copy(os.path.join(PROMETHEUS_DIR, 'stb-update.rules.yml'), self.dir)
        with open(os.path.join(self.dir, 'stations.yml'), 'w') as f:
            f.write('- targets:\n' + ''.join('    - 127.0.0.1:%d\n' % s.port for s in stations))
        self.port = station_page.free_port()
        self.log = open(os.path.join(directory, 'prometheus.log'), 'w')
        self.process = subprocess.Popen(
            [PROMETHEUS, '--config.file=' + os.path.join(self.dir, 'prometheus.yml'),
             '--storage.tsdb.path=' + os.path.join(self.dir, 'data'),
             '--web.listen-address=127.0.0.1:%d' % self.port],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    @property
    def url(self):
        return 'http://127.0.0.1:%d/' % self.port

    def alerts(self):
        """(name, station, state) of every alert Prometheus itself shows."""
        with urllib.request.urlopen(self.url + 'api/v1/alerts', timeout=10) as r:
            body = json.loads(r.read())
        return sorted((a['labels'].get('alertname'), a['labels'].get('station'), a['state'])
                      for a in body['data']['alerts'])

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


class LinePageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        cls.profile = tempfile.mkdtemp(prefix='stb-line-chromium-')
        options = webdriver.ChromeOptions()
        options.binary_location = station_page.CHROMIUM
        for flag in station_page.CHROMIUM_FLAGS + ['--user-data-dir=' + cls.profile,
                                                   '--window-size=%d,%d' % WALL]:
            options.add_argument(flag)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL', 'performance': 'ALL'})
        cls.driver = webdriver.Chrome(service=Service(station_page.CHROMEDRIVER), options=options)
        cls.driver.set_window_size(*WALL)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='stb-line-')
        self.parts = []

    def tearDown(self):
        for part in reversed(self.parts):
            part.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def tiles(self):
        return {t['station']: t for t in self.js('''return Array.from(document.querySelectorAll('.tile')).map(t => ({
            station: t.dataset.station, state: t.dataset.state,
            text: t.textContent, fault: (t.querySelector('.record-fault') || {}).textContent || '',
            chips: Array.from(t.querySelectorAll('.chip')).map(c => [c.dataset.state, getComputedStyle(c).backgroundColor]),
            link: t.querySelector('a').href}))''')}

    def table(self):
        return sorted(tuple(c) for c in self.js('''return Array.from(document.querySelectorAll('#yield-rows td[data-boxes]')).map(td =>
            [td.dataset.station, td.dataset.slot, td.dataset.hour, td.dataset.boxes, td.dataset.good])'''))

    def station(self, name, slots, image, token=None):
        directory = os.path.join(self.dir, name)
        os.mkdir(directory)
        args = ['--station-name', name, '--records-db', self.pg.uri]
        for slot, box in slots:
            args += ['--slot', '%s=%s' % (slot, box.link)]
        s = station_page.Station(directory, [], image, token=token, extra=args)
        self.parts.append(s)
        return s

    def box(self, name, image, *extra):
        b = station_page.Box(self.dir, name, image, extra)
        self.parts.append(b)
        return b

    def test_three_stations_stopped_faulted_and_gone(self):
        self.pg = PgServer()
        self.parts.append(self.pg)
        image = station_page.sample_image(self.dir, 'fw.bin', 16384)
        # S1 updates box after box until it is stopped; S2's records stop being written; S3
        # updates a few boxes, one of them refused, and is killed.
        s1 = self.station('S1', [('A', self.box('s1a', image)), ('B', self.box('s1b', image))], image)
        # S2 wants a token: the line bears it from its token_file.
        s2 = self.station('S2', [('A', self.box('s2a', image))], image,
                          token='line-page-test-token-0123456789')
        s3 = self.station('S3', [('A', self.box('s3a', image)),
                                 ('B', self.box('s3b', image, '--fail-box', '2',
                                                '--search-reply', 'cc'))], image)
        for s in (s1, s2, s3):
            s.api('POST', '/api/v1/station/start')
        # The alerts from the real Prometheus, where it is installed.
        prometheus = None
        config = '[line]\ntitle = Line 3\n'
        if os.access(PROMETHEUS, os.X_OK):
            prometheus = Prometheus(self.dir, (s1, s2, s3), os.path.join(s2.directory, 'token'))
            self.parts.append(prometheus)
            config += 'prometheus = %s\n' % prometheus.url
        line = LineService(self.dir, config + '[database]\nuri = %s\n' % self.pg.uri +
                           ''.join('[station %s]\nurl = %s\n' % (n, s.url) +
                                   ('token_file = %s\n' % os.path.join(s.directory, 'token')
                                    if s.token else '')
                                   for n, s in (('S1', s1), ('S2', s2), ('S3', s3))))
        self.parts.append(line)
        # What the browser did before the page is not the page's.
        self.driver.get('about:blank')
        self.driver.get_log('browser')
        self.driver.get_log('performance')
        self.driver.get(line.url)
        wait_for('three tiles, all running', lambda: [t['state'] for t in self.tiles().values()] ==
                 ['running'] * 3, limit=LIMIT)

        # Boxes in the database from every station, S3's refused one among them.
        def in_database():
            counts = {(r[0], r[1]): int(r[2]) for r in self.pg.sql(
                "SELECT station, outcome = 'ok', count(*) FROM stb_records GROUP BY 1, 2")}
            return (counts.get(('S1', 't'), 0) >= 2 and counts.get(('S2', 't'), 0) >= 1 and
                    counts.get(('S3', 't'), 0) >= 1 and counts.get(('S3', 'f'), 0) >= 1)
        wait_for('boxes from every station in the database', in_database, limit=LIMIT, every=0.5)

        # S2: its record file becomes a folder: the next box's record cannot be written.
        os.remove(s2.records)
        os.mkdir(s2.records)
        # S1: stopped mid-run.
        self.assertEqual(s1.api('POST', '/api/v1/station/stop')[0], 200)
        # S3: killed outright.
        s3.process.send_signal(signal.SIGKILL)
        killed = time.monotonic()
        s3.process.wait()
        wait_for('S3 unreachable', lambda: self.tiles()['S3']['state'] == 'unreachable', limit=LIMIT)
        seen = time.monotonic() - killed
        print('S3 shown unreachable %.1f s after it was killed' % seen, file=sys.stderr)
        self.assertLess(seen, 15.0)  # the rule is 5 s; loose on a shared machine
        wait_for('S1 stopped', lambda: self.tiles()['S1']['state'] == 'stopped', limit=LIMIT)
        wait_for('S2 record fault', lambda: self.tiles()['S2']['fault'].startswith('Record fault: '),
                 limit=LIMIT)
        tiles = self.tiles()
        self.assertIn('Not answering since', tiles['S3']['text'])
        self.assertIn('stopped', tiles['S1']['text'])
        for name, s in (('S1', s1), ('S2', s2), ('S3', s3)):
            self.assertEqual(tiles[name]['link'], s.url)
        self.assertIn('fault', self.js("return document.querySelector('.tile[data-station=S2]').className").split())

        # The table is the README's query over the same records, once S1 (still running, only
        # stopped) has sent all of its records; S3 was killed before it could send its last.
        written = sum(1 for r in s1.record_file() if 'outcome' in r)
        wait_for('the database to hold the records of S1',
                 lambda: int(self.pg.sql("SELECT count(*) FROM stb_records WHERE station = 'S1'")[0][0])
                 == written, limit=LIMIT, every=0.5)
        hour = time.strftime('%Y-%m-%dT%H:00:00Z', time.gmtime(time.time() - 11 * 3600))
        query = readme_query().replace('$1', "'%s'" % hour)
        expected = None

        def same():
            nonlocal expected
            expected = sorted(tuple(r) for r in self.pg.sql(query))
            return expected and self.table() == expected
        wait_for('the table to be the query\'s answer', same, limit=LIMIT, every=0.5)
        stations = {row[0] for row in expected}
        self.assertEqual(stations, {'S1', 'S2', 'S3'})
        # S3's refused boxes show in its slot B.
        s3b = [row for row in expected if row[:2] == ('S3', 'B')]
        self.assertTrue(s3b and int(s3b[0][3]) > int(s3b[0][4]), expected)

        # The tiles' yield of this hour is the database's too.
        for name in ('S1', 'S3'):
            rows = self.pg.sql("SELECT count(*), count(*) FILTER (WHERE outcome = 'ok') FROM stb_records "
                               "WHERE station = '%s' AND outcome <> 'stopped' AND time_end >= date_trunc('hour', now())" % name)
            boxes, good_boxes = rows[0]
            wait_for(name + '\'s yield of this hour',
                     lambda: ('%s of %s good' % (good_boxes, boxes)) in self.tiles()[name]['text'],
                     limit=30)

        # S2's record fault raises its alert in Prometheus (pending for its first minute), and
        # the page lists what Prometheus lists.
        if prometheus:
            def page_alerts():
                return sorted(tuple(a) for a in self.js('''return Array.from(document.querySelectorAll('#alerts li')).map(li =>
                    [li.dataset.alert, li.dataset.station || null, li.dataset.state])'''))
            wait_for('the record fault\'s alert', lambda: ('StbRecordFault', 'S2', 'pending') in
                     prometheus.alerts() or ('StbRecordFault', 'S2', 'firing') in prometheus.alerts(),
                     limit=LIMIT, every=0.5)
            wait_for('the page to list Prometheus\'s alerts',
                     lambda: page_alerts() == prometheus.alerts(), limit=LIMIT, every=0.5)

        # Both sizes: nothing runs off the side; pictures for the README.
        for size_name, size in (('desk', WALL), ('tablet', TABLET)):
            # The page's own area at exactly this size, whatever the browser's frame takes.
            self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
                'width': size[0], 'height': size[1], 'deviceScaleFactor': 1, 'mobile': False})
            time.sleep(1.5)
            overflow = self.js('return document.documentElement.scrollWidth - window.innerWidth')
            self.assertLessEqual(overflow, 0, size_name)
            if ARGS.screenshots:
                os.makedirs(ARGS.screenshots, exist_ok=True)
                self.driver.save_screenshot(os.path.join(ARGS.screenshots,
                                                         'stb-update-line-%s.png' % size_name))
        self.driver.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})

        # A clean console and no request beyond the line service.
        severe = [e for e in self.driver.get_log('browser') if e.get('level') == 'SEVERE']
        self.assertEqual(severe, [])
        urls = set()
        for entry in self.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            if message.get('method') == 'Network.requestWillBeSent':
                urls.add(message['params']['request']['url'])
        self.assertTrue(urls)
        for url in urls:
            self.assertTrue(url.startswith(line.url) or url.startswith('data:'), url)
        # S2's token stays where it was put: not in the line's answer, its log or its page.
        line.log.flush()
        with open(line.log_path) as f:
            self.assertNotIn(s2.token, f.read())
        self.assertNotIn(s2.token, json.dumps(line.line()))
        self.assertNotIn(s2.token, self.driver.page_source)
        # The line service never changed a station: S1 is still idle, S2 still runs.
        self.assertEqual(s1.snapshot()['state'], 'idle')
        self.assertNotEqual(s2.snapshot()['state'], 'idle')
        # SIGTERM ends the line cleanly, whatever its stations are doing.
        line.process.send_signal(signal.SIGTERM)
        status = line.process.wait(30)
        line.log.flush()
        with open(line.log_path) as f:
            self.assertEqual(status, 0, f.read())


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--cli', required=True, help='stb-update-cli')
    parser.add_argument('--emulator', required=True, help='stb-emulator')
    parser.add_argument('--readme', required=True, help='README.md, which holds the yield query')
    parser.add_argument('--screenshots', help='save the page at both sizes into this folder')
    ARGS, rest = parser.parse_known_args()
    station_page.ARGS = ARGS
    try:
        import selenium  # noqa: F401
    except ImportError:
        print('skipped: python3-selenium is not installed')
        return SKIP
    for program in (station_page.CHROMIUM, station_page.CHROMEDRIVER, PG_BIN + '/initdb'):
        if not os.access(program, os.X_OK):
            print('skipped: %s is not installed' % program)
            return SKIP
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
