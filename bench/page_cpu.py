#!/usr/bin/env python3
"""What one open web page costs the station: a station of a few channels working box after box
(emulators, progress every 20 ms) with a record file of a million records ending now, its CPU
measured for a while with no page open, then with the page open in headless Chromium (its rows,
the event stream, the last records and the shift's charts), then with no page again. The page's
cost is the middle phase against the mean of the two around it, in % of one core.

    python3 bench/page_cpu.py --cli build/linux/cli/stb-update-cli \\
        --emulator build/linux/tools/stb-emulator/stb-emulator [--records N] [--seconds S]
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROMIUM = shutil.which('chromium') or '/usr/bin/chromium'
CHROMEDRIVER = shutil.which('chromedriver') or '/usr/bin/chromedriver'
TICKS = os.sysconf('SC_CLK_TCK')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def write_records(path, count):
    """`count` records of another station, 3.6 s apart and ending now: the shift's charts find
    eight hours of them, the index all of them."""
    end = datetime.datetime.now(datetime.timezone.utc)
    first = end - datetime.timedelta(seconds=3.6 * count)
    base = int(first.timestamp() * 1000)
    with open(path, 'w') as f:
        for n in range(count):
            ms = base + n * 3600
            when = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
            stamp = when.strftime('%Y-%m-%dT%H:%M:%S.') + '%03dZ' % (ms % 1000)
            failed = n % 50 == 7
            f.write('{"attempts":1,"file":"/srv/fw/fw.bin","file_sha256":"%s","file_size":12029,'
                    '"header_crc":"0badcafe","host":"pc7",'
                    '"id":"0194c2a0-0000-7000-8000-%012d","image_crc":"12345678",'
                    '"message":"%s","outcome":"%s","phase_s":{"digest":0.5,"flash":4.5,'
                    '"search":%d.25,"stream":%d.5},"port":"/dev/ttyUSB%d","port_stable":null,'
                    '"station":"pc7","stream_bytes":12004,"target_id":"01020304050607",'
                    '"time_end":"%s","time_start":"%s","tool_version":"1.1.0"}\n' %
                    ('e' * 64, n, 'STB Version Error!!' if failed else 'Update Successful !!',
                     'version-error' if failed else 'ok', 1 + n % 4, 30 + n % 20, n % 8, stamp,
                     stamp))


def wait_for(what, predicate, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if predicate():
                return
        except Exception:  # not up yet
            pass
        time.sleep(0.1)
    raise SystemExit('timed out waiting for ' + what)


def answers(url):
    with urllib.request.urlopen(url + 'api/v1/station', timeout=5) as response:
        return response.status == 200


def measure(pid, seconds):
    start = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - start) / seconds * 100.0


def open_page(url, profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for flag in ['--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                 '--disable-background-networking', '--no-first-run',
                 '--user-data-dir=' + profile]:
        options.add_argument(flag)
    options.binary_location = CHROMIUM
    browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    browser.set_window_size(1280, 800)
    browser.get(url)
    return browser


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--cli', required=True)
    parser.add_argument('--emulator', required=True)
    parser.add_argument('--records', type=int, default=1000000)
    parser.add_argument('--channels', type=int, default=4)
    parser.add_argument('--seconds', type=float, default=30.0)
    args = parser.parse_args()
    try:
        import selenium  # noqa: F401
    except ImportError:
        raise SystemExit('python3-selenium is not installed')

    work = tempfile.mkdtemp(prefix='stb-page-cpu-')
    processes = []
    browser = None
    try:
        image = os.path.join(work, 'fw.bin')
        subprocess.run([args.emulator, '--write-sample', image], check=True,
                       stdout=subprocess.DEVNULL)
        records = os.path.join(work, 'records.jsonl')
        started = time.monotonic()
        write_records(records, args.records)
        print('%d records (%.0f MiB) written in %.1f s' %
              (args.records, os.path.getsize(records) / 2**20, time.monotonic() - started))
        links = []
        log = open(os.path.join(work, 'emulators.log'), 'w')
        for n in range(args.channels):
            link = os.path.join(work, 'box%d' % n)
            processes.append(subprocess.Popen(
                [args.emulator, '--serve', '--image', image, '--swap-ms', '3000', '--link', link,
                 '--progress-interval-ms', '20'], stdout=log, stderr=subprocess.STDOUT))
            links.append(link)
        for link in links:
            wait_for('the emulator', lambda link=link: os.path.exists(link), 20)
        port = free_port()
        url = 'http://127.0.0.1:%d/' % port
        state = os.path.join(work, 'state')
        os.makedirs(state)
        command = [args.cli, '--station', '--listen', '127.0.0.1:%d' % port, '--record', records,
                   '--state-dir', state]
        for link in links:
            command += ['--port', link]
        station = subprocess.Popen(command + [image], stdout=open(os.path.join(work, 'st.log'), 'w'),
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        processes.append(station)
        wait_for('the station to answer', lambda: answers(url), 60)
        time.sleep(10)  # the first boxes under way

        alone = measure(station.pid, args.seconds)
        browser = open_page(url, os.path.join(work, 'profile'))
        wait_for('the page to show the records',
                 lambda: browser.execute_script(
                     "return document.querySelectorAll('#records tbody tr').length") > 0, 60)
        time.sleep(5)  # the charts' first read behind it
        with_page = measure(station.pid, args.seconds)
        browser.quit()
        browser = None
        time.sleep(5)
        after = measure(station.pid, args.seconds)

        with urllib.request.urlopen(url + 'api/v1/station', timeout=5) as response:
            snapshot = json.load(response)
        boxes = sum(c.get('good', 0) + c.get('failed', 0) for c in snapshot.get('channels', []))
        base = (alone + after) / 2
        print('station of %d channels (%d boxes meanwhile), %.0f s phases: alone %.2f %%, '
              'page open %.2f %%, alone again %.2f %% of a core; the page %.2f %% of a core' %
              (args.channels, boxes, args.seconds, alone, with_page, after, with_page - base))
        return 0 if with_page - base <= 1.0 else 1
    finally:
        if browser is not None:
            browser.quit()
        for p in reversed(processes):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        for p in reversed(processes):
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
