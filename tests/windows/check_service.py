#!/usr/bin/env python3
"""Checks a running station's HTTP API from outside, as a line system would use it.

With --window the station is stb-update-station.exe --listen (the window's one station): idle
until it is started over the API, one box to OK, its event stream, and stopped again.

tests/windows/run.sh starts stb-update-cli.exe --station --listen under Wine with one box on
its port; this script follows that box through the API: the station's facts, the box going OK,
the event stream, stop, the records (against the record file), a new image kept in the state
folder, and start/stop again. Prints one line per check; exits 1 when any failed.
"""

import argparse
import hashlib
import http.client
import json
import os
import re
import socket
import sys
import time

failures = []


def check(what, ok, detail=""):
    print(("   ok: " if ok else "   FAILED: ") + what + ("" if ok else f" ({detail})"))
    if not ok:
        failures.append(what)
    return ok


class Api:
    def __init__(self, host, port):
        self.host, self.port = host, port

    def call(self, method, path, body=None, headers=None, timeout=15):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            data = res.read()
            try:
                parsed = json.loads(data) if data else None
            except ValueError:
                parsed = None
            return res.status, parsed, res
        finally:
            conn.close()

    def get(self, path):
        return self.call("GET", path)

    def post(self, path):
        # A change without an Origin says it is JSON: a plain form cannot.
        return self.call("POST", path, body=b"",
                         headers={"Content-Length": "0", "Content-Type": "application/json"})


def wait_for(what, seconds, probe):
    """probe() until it returns something true, at most `seconds`; returns the last value."""
    deadline = time.monotonic() + seconds
    value = None
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.25)
    print(f"   (gave up waiting for {what} after {seconds} s)")
    return value


def served_port(log_path, seconds):
    """The port the program says it serves on (it was told to pick a free one)."""
    pattern = re.compile(r"serving the station on http://127\.0\.0\.1:(\d+)/")

    def probe():
        try:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                m = pattern.search(f.read())
        except OSError:
            return None
        return int(m.group(1)) if m else None

    return wait_for("the serving line", seconds, probe)


def read_events(host, port, path, seconds):
    """The events a stream sends within `seconds`, as (id, data) pairs, and the headers."""
    sock = socket.create_connection((host, port), timeout=seconds)
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
    raw = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        raw += chunk
    sock.close()
    head, _, body = raw.partition(b"\r\n\r\n")
    headers = head.decode("latin-1").lower()
    if "transfer-encoding: chunked" in headers:
        body = dechunk(body)
    events = []
    for block in body.decode("utf-8", errors="replace").split("\n\n"):
        fields = {}
        for line in block.split("\n"):
            name, sep, value = line.partition(":")
            if sep:
                fields[name] = value[1:] if value.startswith(" ") else value
        if "data" in fields:
            events.append((fields.get("id"), json.loads(fields["data"])))
    return events, headers


def dechunk(body):
    out = b""
    while body:
        size_line, sep, rest = body.partition(b"\r\n")
        if not sep:
            break
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        out += rest[:size]
        body = rest[size + 2:]
    return out


def same_sha256(facts, data):
    """The file's SHA-256 matches, where the facts carry one."""
    return "sha256" not in facts or facts["sha256"] == hashlib.sha256(data).hexdigest()


def check_window(args):
    api = Api("127.0.0.1", args.api_port)

    def answers():
        try:
            status, body, _ = api.get("/api/v1/station")
        except OSError:
            return None
        return body if status == 200 else None

    st = wait_for("the window's API", 90, answers)
    if not check("the window serves GET /api/v1/station", st is not None, "no answer"):
        return 1
    image = open(args.image, "rb").read()
    channels = st.get("channels") or []
    check("idle until started, one channel on " + args.port_name,
          st.get("state") == "idle" and len(channels) == 1
          and channels[0].get("port") == args.port_name, (st.get("state"), channels))
    facts = st.get("file") or {}
    check("the window's file is the station's",
          facts.get("name") == os.path.basename(args.image) and facts.get("size") == len(image),
          facts)

    status, body, _ = api.post("/api/v1/station/start")
    check("POST start: 200 running", status == 200 and (body or {}).get("state") == "running",
          (status, body))

    def box_done():
        s = api.get("/api/v1/station")[1] or {}
        return s if (s.get("total") or {}).get("good", 0) >= 1 else None

    st = wait_for("the box to go OK", 90, box_done) or {}
    check("the box is counted good", (st.get("total") or {}).get("good") == 1, st.get("total"))
    events, headers = read_events("127.0.0.1", args.api_port, "/api/v1/events?after=0", 4)
    check("GET /api/v1/events is an event stream", "content-type: text/event-stream" in headers,
          headers.splitlines()[:1])
    kinds = [d.get("event") for i, d in events if i is not None]
    boxes = [d for _, d in events if d.get("event") == "box"]
    check("the run's state, progress and box events", {"state", "progress", "box"} <= set(kinds),
          sorted(set(kinds)))
    check(f"the box event's record: ok on {args.port_name}",
          len(boxes) == 1 and boxes[0]["record"].get("outcome") == "ok"
          and boxes[0]["record"].get("port") == args.port_name, boxes)

    status, body, _ = api.post("/api/v1/station/stop")
    st = wait_for("idle", 60, lambda: (api.get("/api/v1/station")[1] or {}).get("state") == "idle")
    check("stopped over the API: idle", status == 200 and st is True, (status, body))
    records = []
    try:
        with open(args.record, encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError) as e:
        records = [str(e)]
    check("the record file holds the box, ok",
          len(records) == 1 and isinstance(records[0], dict)
          and records[0].get("outcome") == "ok", records)
    print(f"   {len(failures)} of the window's API checks failed" if failures
          else "   the window's API checks passed")
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--window", action="store_true",
                    help="the station window's API (--api-port, --port-name, --image, --record)")
    ap.add_argument("--api-port", type=int, help="--window: the port the window listens on")
    ap.add_argument("--log", help="the program's output (the serving line)")
    ap.add_argument("--port-name", required=True, help="the channel's port, e.g. COM1")
    ap.add_argument("--image", required=True, help="the update file the station started with")
    ap.add_argument("--other-image", help="a good update file to upload")
    ap.add_argument("--bad-image", help="an update file the loader rejects")
    ap.add_argument("--record", required=True, help="the record file (Linux path)")
    ap.add_argument("--state-dir", help="the state folder (Linux path)")
    args = ap.parse_args()
    if args.window:
        if args.api_port is None:
            ap.error("--window needs --api-port")
        return check_window(args)
    if None in (args.log, args.other_image, args.bad_image, args.state_dir):
        ap.error("--log, --other-image, --bad-image and --state-dir are needed")

    port = served_port(args.log, 90)
    if not check("the program says where it serves", port is not None, "no serving line"):
        return 1
    api = Api("127.0.0.1", port)
    image = open(args.image, "rb").read()

    # The station as it starts: running, one channel on our port, the file's facts.
    status, st, _ = api.get("/api/v1/station")
    check("GET /api/v1/station answers 200", status == 200, status)
    st = st or {}
    check("api 1, state running", st.get("api") == 1 and st.get("state") == "running",
          f"api {st.get('api')}, state {st.get('state')}")
    channels = st.get("channels") or []
    check(f"one channel, on {args.port_name}",
          len(channels) == 1 and channels[0].get("port") == args.port_name,
          [c.get("port") for c in channels])
    first = st.get("file") or {}
    check("the file's name and size (and SHA-256 where told)",
          first.get("name") == os.path.basename(args.image) and first.get("size") == len(image)
          and same_sha256(first, image), first)

    # A new image is refused while the station runs.
    status, body, _ = api.call("PUT", "/api/v1/image", body=image,
                               headers={"Content-Type": "application/octet-stream"})
    check("PUT /api/v1/image while running: 409 busy",
          status == 409 and (body or {}).get("error") == "busy", (status, body))

    # How long a snapshot takes to come back under Wine (told, not judged).
    times = []
    for _ in range(20):
        t0 = time.monotonic()
        api.get("/api/v1/station")
        times.append((time.monotonic() - t0) * 1000)
    times.sort()
    print(f"   GET /api/v1/station: median {times[10]:.1f} ms, slowest {times[-1]:.1f} ms (20 calls)")

    # The box on the port gets its update.
    def box_done():
        s = api.get("/api/v1/station")[1] or {}
        chans = s.get("channels") or [{}]
        return s if (s.get("total") or {}).get("boxes", 0) >= 1 and chans[0].get("good") else None

    st = wait_for("the box to go OK", 90, box_done) or {}
    total = st.get("total") or {}
    chan = (st.get("channels") or [{}])[0]
    check("the box is counted good", total.get("boxes") == 1 and total.get("good") == 1
          and chan.get("good") == 1 and chan.get("failed") == 0, (total, chan.get("state")))
    check("the channel says so in words", bool(chan.get("words")), chan)

    # The event stream from the first event: numbered, one JSON object each, the box's record.
    events, headers = read_events("127.0.0.1", port, "/api/v1/events?after=0", 4)
    check("GET /api/v1/events is an event stream", "content-type: text/event-stream" in headers,
          headers.splitlines()[:1])
    numbered = [(i, d) for i, d in events if i is not None]
    check("events have id: lines", len(numbered) >= 3, f"{len(events)} events")
    # Each id is RUN:SEQ: one run, and the event's number.
    runs = {i.rsplit(":", 1)[0] for i, _ in numbered if ":" in i}
    check("ids name one run", len(runs) == 1 and all(":" in i for i, _ in numbered),
          [i for i, _ in numbered][:5])
    ids = [int(i.rsplit(":", 1)[-1]) for i, _ in numbered]
    check("ids rise and match each event's seq",
          ids == sorted(set(ids)) and all(d.get("seq") == n for n, (_, d) in zip(ids, numbered)),
          ids[:20])
    kinds = {d.get("event") for _, d in numbered}
    check("progress and box events", {"progress", "box"} <= kinds, sorted(kinds))
    boxes = [d for _, d in numbered if d.get("event") == "box"]
    check(f"the box event's record: ok on {args.port_name}",
          len(boxes) == 1 and boxes[0]["record"].get("outcome") == "ok"
          and boxes[0]["record"].get("port") == args.port_name and boxes[0].get("channel") == 0,
          boxes)
    if ids:
        later, _ = read_events("127.0.0.1", port, f"/api/v1/events?after={ids[-1] - 1}", 2)
        check("?after=SEQ resumes after SEQ",
              later and later[0][0] is not None and later[0][0].endswith(":" + str(ids[-1])),
              later[:1])

    # Stop: the station goes idle; a second stop has nothing to stop.
    status, body, _ = api.post("/api/v1/station/stop")
    check("POST stop: 200", status == 200 and (body or {}).get("state") in ("stopping", "idle"),
          (status, body))
    st = wait_for("idle", 60, lambda: (api.get("/api/v1/station")[1] or {}).get("state") == "idle")
    check("the station goes idle", st is True)
    status, body, _ = api.post("/api/v1/station/stop")
    check("POST stop while idle: 409 conflict",
          status == 409 and (body or {}).get("error") == "conflict", (status, body))

    # The records: the box's, as the record file holds it.
    status, body, _ = api.get("/api/v1/records")
    records = (body or {}).get("records") or []
    check("GET /api/v1/records: one record, ok", status == 200 and len(records) == 1
          and records[0].get("outcome") == "ok" and records[0].get("port") == args.port_name,
          (status, body))
    with open(args.record, encoding="utf-8") as rf:
        on_disk = [json.loads(line) for line in rf if line.strip()]
    check("the record file holds the same record",
          len(on_disk) == 1 and records and on_disk[0].get("id") == records[0].get("id")
          and on_disk[0].get("file_size") == len(image), on_disk)

    # This build has no /metrics.
    status, body, _ = api.get("/metrics")
    check("GET /metrics: 404", status == 404 and (body or {}).get("error") == "not-found",
          (status, body))

    # A new image: the wrong type, a rejected file with the loader's reasons, then a good one,
    # kept in the state folder.
    status, body, _ = api.call("PUT", "/api/v1/image", body=image,
                               headers={"Content-Type": "text/plain"})
    check("PUT /api/v1/image as text/plain: 415", status == 415, (status, body))
    bad = open(args.bad_image, "rb").read()
    status, body, _ = api.call("PUT", "/api/v1/image", body=bad,
                               headers={"Content-Type": "application/octet-stream"})
    check("PUT a rejected file: 422 with reasons",
          status == 422 and (body or {}).get("error") == "image-rejected"
          and len((body or {}).get("reasons") or []) >= 1, (status, body))
    other = open(args.other_image, "rb").read()
    status, body, _ = api.call("PUT", "/api/v1/image", body=other,
                               headers={"Content-Type": "application/octet-stream"})
    facts = (body or {}).get("file") or {}
    check("PUT a good file: 200 with its facts, kept as image.bin", status == 200
          and facts.get("size") == len(other) and same_sha256(facts, other)
          and facts.get("name") == "image.bin"
          and facts.get("header_crc") not in (None, first.get("header_crc")), (status, body))
    kept = os.path.join(args.state_dir, "image.bin")
    # Beside it only where it came from, and the station's own record key and head.
    check("the file is kept in the state folder, whole, with only the station's own files",
          os.path.isfile(kept) and open(kept, "rb").read() == other
          and sorted(set(os.listdir(args.state_dir))
                     - {"station.key", "records-head.json"}) == ["image.bin", "image.json"],
          os.listdir(args.state_dir) if os.path.isdir(args.state_dir) else "no folder")
    st = api.get("/api/v1/station")[1] or {}
    check("the station now names the new file", facts and st.get("file") == facts,
          st.get("file"))

    # Started again: running, a second start is refused, and it stops again.
    status, body, _ = api.post("/api/v1/station/start")
    check("POST start: 200 running", status == 200 and (body or {}).get("state") == "running",
          (status, body))
    status, body, _ = api.post("/api/v1/station/start")
    check("POST start while running: 409", status == 409, (status, body))
    status, body, _ = api.post("/api/v1/station/stop")
    st = wait_for("idle", 60, lambda: (api.get("/api/v1/station")[1] or {}).get("state") == "idle")
    check("stopped again: idle", status == 200 and st is True, (status, body))

    print(f"   {len(failures)} of the API checks failed" if failures else "   API checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
