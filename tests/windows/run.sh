#!/usr/bin/env bash
# The Windows build, cross-compiled with mingw-w64 and tested under Wine: the unit tests built for
# Windows, end-to-end updates of stb-update-cli.exe against stb-emulator (on a pseudo-terminal
# behind COMn), and stb-update.exe driven from outside under Xvfb. Exits non-zero on any failure.
#   STB_WINE_KEEP=1   keep the Wine prefix of an earlier run (default: reuse it when complete)
source "$(dirname "$0")/../../scripts/lib.sh"

ensure_packages "${STB_WINDOWS_PACKAGES[@]}"
# libsodium and simdjson, compiled from Debian's source packages (cmake/sodium_windows.cmake,
# cmake/simdjson_windows.cmake).
fetch_sodium_source
fetch_simdjson_source

root=$PWD
jobs=$(nproc)
t_start=$(date +%s)
seconds_since() { echo $(($(date +%s) - $1)); }

# ---------------------------------------------------------------------------------------------
# Build: both executables, the tests and the package; the box emulator for this machine.
cmake --preset windows
cmake --build --preset windows -j "$jobs"
cmake -S . -B build/windows-host -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTB_BUILD_QT=OFF \
    -DSTB_BUILD_TESTS=OFF -DSTB_BUILD_BENCH=OFF >/dev/null
cmake --build build/windows-host --target stb-emulator -j "$jobs"
emulator=$root/build/windows-host/tools/stb-emulator/stb-emulator
win=$root/build/windows
gui_exe=$win/app/stb-update.exe
cli_exe=$win/cli/stb-update-cli.exe
package=$(ls "$win"/stb-update-*-win64.zip)
t_built=$(date +%s)

station_exe=$win/app/stb-update-station.exe
echo "== package $(basename "$package"):"
unzip -l "$package"
for exe in "$gui_exe" "$cli_exe" "$station_exe"; do
    printf '   %-24s %8d bytes\n' "$(basename "$exe")" "$(stat -c %s "$exe")"
    unzip -l "$package" "$(basename "$exe")" >/dev/null ||
        { echo "   $(basename "$exe") is not in the package"; exit 1; }
done

# ---------------------------------------------------------------------------------------------
# Wine: a prefix of our own. COMn are fixed links in build/windows-ports, which the tests point
# at the emulator's terminal; Wine would otherwise map COMn to the machine's own /dev/ttyS*.
export WINEPREFIX=$root/build/windows-wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
ports=$root/build/windows-ports
work=$root/build/windows-work
rm -rf "$work"
mkdir -p "$ports" "$work"
wine_log=$work/wine.log

xvfb_pid=
emulator_pid=
stalled_pid=
station_pids=()
cleanup() {
    [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null || true
    [ -n "$stalled_pid" ] && kill -9 "$stalled_pid" 2>/dev/null || true
    for pid in "${station_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wineserver -k 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# A display of our own for every Wine process (the dialog, and Wine's desktop process).
for n in $(seq 91 140); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
        xvfb_pid=$!
        export DISPLAY=":$n"
        break
    fi
done
for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
if [ -z "$xvfb_pid" ] || [ ! -S "/tmp/.X11-unix/X${DISPLAY#:}" ]; then
    echo "Xvfb did not start:"
    cat "$work/xvfb.log" 2>/dev/null || true
    exit 1
fi

t_prefix=$(date +%s)
if [ ! -f "$WINEPREFIX/.stb-ports" ]; then
    rm -rf "$WINEPREFIX"
    wineboot -i >>"$wine_log" 2>&1
    {
        echo "REGEDIT4"
        echo
        echo "[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]"
        for n in 1 2 3 4 5 6 7 8 10; do echo "\"COM$n\"=\"$ports/com$n\""; done
    } >"$work/ports.reg"
    wine reg import "$work/ports.reg" >>"$wine_log" 2>&1
    wineserver -w
    touch "$WINEPREFIX/.stb-ports"
fi
# One Wine server for the whole run. It and its services write to the log, not to our output
# (the server reports its objects there when a terminal it had open hangs up).
wineserver -p >>"$wine_log" 2>&1
wineboot >>"$wine_log" 2>&1
t_ready=$(date +%s)


# ---------------------------------------------------------------------------------------------
# End-to-end: stb-update-cli.exe against the emulator. Each case: port link, port name given to
# the program, expected exit status, a line the output must hold, expected emulator verdict
# (0 or "fail"), then the emulator's options.
"$emulator" --write-sample "$work/flash.bin" --sample-payload-bytes 262144 >/dev/null
"$emulator" --write-sample "$work/small.bin" --sample-payload-bytes 65536 >/dev/null

# A Linux path as the Windows programs name it (Wine's Z: is the root).
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }

start_box() { # link, options...
    local link=$1
    shift
    rm -f "$link"
    "$emulator" --link "$link" "$@" >"$work/emulator.log" 2>&1 &
    emulator_pid=$!
    for _ in $(seq 100); do [ -L "$link" ] && return 0; sleep 0.05; done
    echo "the emulator did not come up:"
    cat "$work/emulator.log"
    return 1
}

# The emulator's exit status into $box: it ends by itself after a whole update; a box the PC gave
# up on waits on, and is stopped after the given number of seconds (default 20).
box_verdict() {
    local state
    for _ in $(seq $((${1:-20} * 10))); do
        state=$(awk '{print $3}' "/proc/$emulator_pid/stat" 2>/dev/null || echo gone)
        [ "$state" = Z ] || [ "$state" = gone ] && break
        sleep 0.1
    done
    kill "$emulator_pid" 2>/dev/null || true
    box=0
    wait "$emulator_pid" || box=$?
    emulator_pid=
}

failures=0

# ---------------------------------------------------------------------------------------------
# Unit tests built for Windows, through ctest (Wine is the build's test emulator). The serial
# tests get a port whose box never answers, and one whose box no longer reads at all (a stopped
# emulator, as behind a hung adapter).
start_box "$ports/com5" --search-reply none
rm -f "$ports/com6"
"$emulator" --link "$ports/com6" >"$work/stalled.log" 2>&1 &
stalled_pid=$!
for _ in $(seq 100); do [ -L "$ports/com6" ] && break; sleep 0.05; done
kill -STOP "$stalled_pid"
ctest_rc=0
STB_WIN32_SILENT_PORT=COM5 STB_WIN32_STALLED_PORT=COM6 ctest --preset windows || ctest_rc=$?
kill -9 "$stalled_pid" 2>/dev/null || true
wait "$stalled_pid" 2>/dev/null || true
stalled_pid=
box_verdict 1
[ "$ctest_rc" = 0 ] || { echo "   unit tests failed under Wine"; failures=$((failures + 1)); }
t_unit=$(date +%s)

cli_case() { # name, link, port, file, expected exit, expected line, box verdict, box options...
    local name=$1 link=$2 port=$3 file=$4 want_rc=$5 want_line=$6 want_box=$7
    shift 7
    echo "== stb-update-cli.exe: $name"
    start_box "$link" "$@"
    local t0 rc=0
    t0=$(date +%s%N)
    wine "$cli_exe" --port "$port" "$file" >"$work/cli.log" 2>&1 || rc=$?
    local ms=$((($(date +%s%N) - t0) / 1000000))
    if [ "$want_box" = 0 ]; then box_verdict 20; else box_verdict 1; fi
    local ok=1
    [ "$rc" = "$want_rc" ] || { echo "   exit status $rc, expected $want_rc"; ok=0; }
    grep -qxF "$want_line" <(tr -d '\r' <"$work/cli.log") ||
        { echo "   no line \"$want_line\""; ok=0; }
    if [ "$want_box" = 0 ]; then
        [ "$box" = 0 ] || { echo "   emulator verdict $box, expected success"; ok=0; }
    else
        [ "$box" != 0 ] || { echo "   emulator reported success"; ok=0; }
    fi
    echo "   $ms ms, exit $rc, emulator $box"
    grep -h "stream timing" "$work/emulator.log" | sed 's/^/   box: /' || true
    if [ "$ok" = 1 ]; then
        echo "   ok"
    else
        failures=$((failures + 1))
        sed 's/^/   cli: /' "$work/cli.log" | tail -n 20
        sed 's/^/   box: /' "$work/emulator.log" | tail -n 20
    fi
    last_ms=$ms
}

t0=$(date +%s)
cli_case "update of 256 KiB on COM1" "$ports/com1" COM1 "$work/flash.bin" 0 \
    "Update Successful !!" 0 --image "$work/flash.bin" --flash-out "$work/flash-out.bin"
fast_ms=$last_ms
# The box's flash holds the payload as sent, the four filler bytes after it.
payload=$((262144))
cmp -n "$payload" "$work/flash-out.bin" <(tail -c "$payload" "$work/flash.bin") ||
    { echo "   the box's flash differs from the payload"; failures=$((failures + 1)); }

cli_case "update of 64 KiB at the line rate on COM10" "$ports/com10" COM10 "$work/small.bin" 0 \
    "Update Successful !!" 0 --image "$work/small.bin" --line-rate --progress 50,99 \
    --progress-interval-ms 10
line_ms=$last_ms
cli_case "device name \\\\.\\COM3" "$ports/com3" '\\.\COM3' "$work/small.bin" 0 \
    "Update Successful !!" 0 --image "$work/small.bin"
# A name outside any ANSI code page but UTF-8's (the programs' manifest asks for UTF-8).
cp "$work/small.bin" "$work/cjk 日本.bin"
cli_case "file name outside the ANSI code page" "$ports/com1" COM1 "$work/cjk 日本.bin" 0 \
    "Update Successful !!" 0 --image "$work/small.bin"
cli_case "file that does not exist, with its reason" "$ports/com1" COM1 "$work/missing.bin" 1 \
    "no such file" fail --image "$work/small.bin"
cli_case "box refuses the version" "$ports/com1" COM1 "$work/small.bin" 2 \
    "STB Version Error!!" fail --image "$work/small.bin" --search-reply cc
cli_case "no box answers" "$ports/com2" COM2 "$work/small.bin" 2 "Can not find STB !!" fail \
    --image "$work/small.bin" --search-reply none
silent_ms=$last_ms
# 50 attempts of about 340 ms each: the read time-outs hold under Wine too.
if [ "$silent_ms" -lt 12000 ] || [ "$silent_ms" -gt 45000 ]; then
    echo "   the search on a silent line took $silent_ms ms (about 17 s expected)"
    failures=$((failures + 1))
fi
echo "== stb-update-cli.exe: port without a device"
rm -f "$ports/com4"
rc=0
wine "$cli_exe" --port COM4 "$work/small.bin" >"$work/cli.log" 2>&1 || rc=$?
# The reason follows on the next line.
if [ "$rc" = 5 ] && grep -qxF "Open COM4 Failed !!" <(tr -d '\r' <"$work/cli.log") &&
    [ -n "$(tr -d '\r' <"$work/cli.log" | grep -A1 -xF "Open COM4 Failed !!" | sed -n 2p)" ]; then
    echo "   reason: $(tr -d '\r' <"$work/cli.log" | grep -A1 -xF "Open COM4 Failed !!" | sed -n 2p)"
    echo "   ok"
else
    echo "   exit status $rc, expected 5 with \"Open COM4 Failed !!\":"
    cat "$work/cli.log"
    failures=$((failures + 1))
fi
# Signed update files: a key pair and a signature of the real minisign (this machine's). With a
# trusted key the Windows program refuses an unsigned file before the box sees a byte (the
# emulator logs no search request), and flashes a signed one.
signed_case() { # name, file, expected exit, expected line, box verdict
    local name=$1 file=$2 want_rc=$3 want_line=$4 want_box=$5
    echo "== stb-update-cli.exe --trusted-key: $name"
    start_box "$ports/com1" --image "$work/small.bin"
    local rc=0
    wine "$cli_exe" --port COM1 --trusted-key "$(winpath "$work/keys/release.pub")" \
        "$(winpath "$file")" >"$work/cli.log" 2>&1 || rc=$?
    if [ "$want_box" = 0 ]; then box_verdict 20; else box_verdict 1; fi
    local ok=1
    [ "$rc" = "$want_rc" ] || { echo "   exit status $rc, expected $want_rc"; ok=0; }
    grep -qF "$want_line" <(tr -d '\r' <"$work/cli.log") || { echo "   no \"$want_line\""; ok=0; }
    if [ "$want_box" = 0 ]; then
        [ "$box" = 0 ] || { echo "   emulator verdict $box, expected success"; ok=0; }
    elif grep -q "search request" "$work/emulator.log"; then
        echo "   the box saw a search request"
        ok=0
    fi
    if [ "$ok" = 1 ]; then
        echo "   ok"
    else
        failures=$((failures + 1))
        sed 's/^/   cli: /' "$work/cli.log" | tail -n 20
        sed 's/^/   box: /' "$work/emulator.log" | tail -n 20
    fi
}
rm -rf "$work/keys"
mkdir -p "$work/keys"
minisign -G -W -p "$work/keys/release.pub" -s "$work/keys/release.key" >/dev/null </dev/null
cp "$work/small.bin" "$work/signed.bin"
minisign -S -s "$work/keys/release.key" -m "$work/signed.bin" -t "fw 1.0 release" >/dev/null \
    </dev/null
signed_case "unsigned file refused" "$work/small.bin" 1 "not signed: its signature" fail
signed_case "signed file flashed" "$work/signed.bin" 0 "Update Successful !!" 0
grep -qF "signed by key" <(tr -d '\r' <"$work/cli.log") ||
    { echo "   the signer was not shown"; failures=$((failures + 1)); }
# A station of two channels: one box on each, both updated in parallel, one record each.
echo "== stb-update-cli.exe --station on COM6 and COM7"
station_pids=()
for n in 6 7; do
    "$emulator" --link "$ports/com$n" --serve --boxes 1 --image "$work/small.bin" \
        --progress-interval-ms 20 >"$work/station-box$n.log" 2>&1 &
    station_pids+=($!)
done
for n in 6 7; do
    for _ in $(seq 50); do [ -e "$ports/com$n" ] && break; sleep 0.1; done
done
rm -f "$work/records.jsonl"
rc=0
t0_station=$(date +%s%N)
timeout 120 wine "$cli_exe" --station --port COM6,COM7 --once --record "$work/records.jsonl" \
    "$work/small.bin" >"$work/station.log" 2>&1 || rc=$?
station_ms=$((($(date +%s%N) - t0_station) / 1000000))
station_ok=1
[ "$rc" = 0 ] || { echo "   exit status $rc, expected 0"; station_ok=0; }
for i in 0 1; do
    # A box that got its update ends by itself; one that did not is stopped after a while.
    for _ in $(seq 100); do kill -0 "${station_pids[$i]}" 2>/dev/null || break; sleep 0.1; done
    kill "${station_pids[$i]}" 2>/dev/null || true
    box=0
    wait "${station_pids[$i]}" || box=$?
    [ "$box" = 0 ] || { echo "   emulator $((i + 6)) verdict $box"; station_ok=0; }
done
good=$(grep -c '"outcome":"ok"' "$work/records.jsonl" 2>/dev/null || true)
[ "$good" = 2 ] || { echo "   $good good records, expected 2"; station_ok=0; }
grep -q "all: 2 boxes, 2 good, 0 failed" <(tr -d '\r' <"$work/station.log") ||
    { echo "   no summary of 2 good boxes"; station_ok=0; }
if [ "$station_ok" = 1 ]; then
    echo "   ok: 2 boxes in $station_ms ms, Wine start included"
else
    sed 's/^/   cli: /' "$work/station.log" | tail -n 20
    cat "$work/records.jsonl" 2>/dev/null | sed 's/^/   record: /'
    failures=$((failures + 1))
fi
# The station's HTTP API under Wine: one box on COM1, the service on a port of its own choosing,
# used from Linux (tests/windows/check_service.py) while the box is updated and after; then the
# program is ended with Ctrl+C, as an operator would, and ends cleanly.
echo "== stb-update-cli.exe --station --listen on COM1: the HTTP API"
help_ok=1
wine "$cli_exe" --help >"$work/help.log" 2>&1 || help_ok=0
for missing in "no /metrics" "no HTTPS"; do
    grep -qF "this build has $missing" <(tr -d '\r' <"$work/help.log") || help_ok=0
done
if [ "$help_ok" = 1 ]; then
    echo "   ok: --help says this build has no /metrics and no HTTPS"
else
    echo "   --help does not say this build has no /metrics and no HTTPS:"
    sed 's/^/   help: /' "$work/help.log" | grep -i -e listen -e metrics -e tls || true
    failures=$((failures + 1))
fi
start_box "$ports/com1" --serve --boxes 1 --image "$work/small.bin" --progress-interval-ms 20
"$emulator" --write-sample "$work/other.bin" --sample-payload-bytes 32768 >/dev/null
head -c 10 "$work/small.bin" >"$work/bad.bin"
rm -rf "$work/service-state" "$work/service-records.jsonl"
t0_service=$(date +%s%N)
wine "$cli_exe" --station --port COM1 --listen 127.0.0.1:0 \
    --record "$(winpath "$work/service-records.jsonl")" \
    --state-dir "$(winpath "$work/service-state")" "$(winpath "$work/small.bin")" \
    >"$work/service.log" 2>&1 &
service_pid=$!
station_pids=("$service_pid")
service_ok=1
python3 tests/windows/check_service.py --log "$work/service.log" --port-name COM1 \
    --image "$work/small.bin" --other-image "$work/other.bin" --bad-image "$work/bad.bin" \
    --record "$work/service-records.jsonl" --state-dir "$work/service-state" || service_ok=0
box_verdict 5
[ "$box" = 0 ] || { echo "   emulator verdict $box, expected success"; service_ok=0; }
# Wine turns SIGINT into the console's Ctrl+C: the station is idle, so the program ends with 0.
kill -INT "$service_pid" 2>/dev/null || true
rc=gone
for _ in $(seq 150); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$service_pid" 2>/dev/null; then
    echo "   the program did not end within 15 s of Ctrl+C"
    kill -9 "$service_pid" 2>/dev/null || true
    service_ok=0
fi
rc=0
wait "$service_pid" || rc=$?
station_pids=()
[ "$rc" = 0 ] || { echo "   exit status $rc after Ctrl+C, expected 0"; service_ok=0; }
service_ms=$((($(date +%s%N) - t0_service) / 1000000))
if [ "$service_ok" = 1 ]; then
    echo "   ok: $service_ms ms, Wine start and Ctrl+C included"
else
    sed 's/^/   cli: /' "$work/service.log" | tail -n 20
    failures=$((failures + 1))
fi
echo "== stb-update-cli.exe --list-ports"
rc=0
wine "$cli_exe" --list-ports >"$work/cli.log" 2>&1 || rc=$?
sed 's/^/   /' "$work/cli.log" | tr -d '\r'
# Wine's device manager lists no ports: they come from the registry's SERIALCOMM map, which holds
# the prefix's COM ports.
if [ "$rc" = 0 ] && grep -qE "^COM10( |$)" <(tr -d '\r' <"$work/cli.log"); then
    echo "   ok"
else
    echo "   exit status $rc, expected 0 with COM10 listed"
    failures=$((failures + 1))
fi
t_e2e=$(date +%s)

# ---------------------------------------------------------------------------------------------
# The dialog, driven from outside. The program runs from a folder whose path is longer than 100
# characters, with flash.bin beside it; COM10 (a port the list adds) is the emulator, COM2 leads
# nowhere.
gui_dir=$work/gui/a-folder-whose-name-makes-the-program-path-longer-than-one-hundred-characters
mkdir -p "$gui_dir"
cp "$gui_exe" "$gui_dir/"
cp "$work/small.bin" "$gui_dir/flash.bin"
rm -f "$ports/com2"
# The station window beside it: COM6 serves three boxes, the third flashing slowly (Exit is
# asked while it runs); COM7 serves three, the second refusing the version.
echo "== stb-update.exe and stb-update-station.exe under Xvfb"
start_box "$ports/com10" --image "$gui_dir/flash.bin" --serve --line-rate
station_pids=()
"$emulator" --link "$ports/com6" --serve --boxes 3 --image "$work/small.bin" --swap-ms 4000 \
    --fail-box 3 --progress 10,20:30000,100 >"$work/gui-station-box6.log" 2>&1 &
station_pids+=($!)
"$emulator" --link "$ports/com7" --serve --boxes 3 --image "$work/small.bin" --swap-ms 4000 \
    --fail-box 2 --search-reply cc >"$work/gui-station-box7.log" 2>&1 &
station_pids+=($!)
for n in 6 7; do
    for _ in $(seq 50); do [ -e "$ports/com$n" ] && break; sleep 0.1; done
done
rm -f "$work/gui-station-records.jsonl"
gui_rc=0
STB_GUI_APP="$(winpath "$gui_dir/stb-update.exe")" STB_GUI_BOX=1 \
    STB_GUI_STATION_APP="$(winpath "$station_exe")" \
    STB_GUI_STATION_FILE="$(winpath "$work/small.bin")" \
    STB_GUI_STATION_RECORD="$(winpath "$work/gui-station-records.jsonl")" \
    wine "$win/tests/test_gui_win32.exe" || gui_rc=$?
box_verdict 1
[ "$gui_rc" = 0 ] || { echo "   the GUI test failed ($gui_rc)"; failures=$((failures + 1)); }
grep -q "verdict: OK" "$work/emulator.log" || {
    echo "   the emulator did not get the dialog's update"
    sed 's/^/   box: /' "$work/emulator.log" | tail -n 20
    failures=$((failures + 1))
}
# Each station box served: COM6's three complete, COM7's refusal counted against its series.
for i in 0 1; do
    for _ in $(seq 100); do kill -0 "${station_pids[$i]}" 2>/dev/null || break; sleep 0.1; done
    kill "${station_pids[$i]}" 2>/dev/null || true
    box=0
    wait "${station_pids[$i]}" || box=$?
    want=$([ "$i" = 0 ] && echo 0 || echo 1)
    if [ "$box" != "$want" ]; then
        echo "   station emulator COM$((i + 6)) verdict $box, expected $want"
        sed 's/^/   box: /' "$work/gui-station-box$((i + 6)).log" | tail -n 10
        failures=$((failures + 1))
    fi
done
# The station window with --listen: its one station over the same API, started and stopped from
# Linux while the window is open; the window is then ended from outside.
echo "== stb-update-station.exe --listen on COM1: the window's HTTP API"
start_box "$ports/com1" --serve --boxes 1 --image "$work/small.bin" --progress-interval-ms 20
api_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rm -rf "$work/window-state" "$work/window-records.jsonl"
wine "$station_exe" --port COM1 --listen "127.0.0.1:$api_port" \
    --record "$(winpath "$work/window-records.jsonl")" \
    --state-dir "$(winpath "$work/window-state")" "$(winpath "$work/small.bin")" \
    >"$work/window-service.log" 2>&1 &
window_pid=$!
station_pids=("$window_pid")
window_ok=1
python3 tests/windows/check_service.py --window --api-port "$api_port" --port-name COM1 \
    --image "$work/small.bin" --record "$work/window-records.jsonl" || window_ok=0
box_verdict 5
[ "$box" = 0 ] || { echo "   emulator verdict $box, expected success"; window_ok=0; }
kill "$window_pid" 2>/dev/null || true
wait "$window_pid" 2>/dev/null || true
station_pids=()
if [ "$window_ok" = 0 ]; then
    sed 's/^/   window: /' "$work/window-service.log" | tail -n 20
    failures=$((failures + 1))
fi
t_gui=$(date +%s)

# ---------------------------------------------------------------------------------------------
echo "== Windows build summary"
printf '   build %ss, Wine prefix %ss, unit tests %ss, end-to-end %ss, GUI %ss, all %ss\n' \
    $((t_built - t_start)) $((t_ready - t_prefix)) $((t_unit - t_ready)) $((t_e2e - t0)) \
    $((t_gui - t_e2e)) "$(seconds_since "$t_start")"
printf '   256 KiB update, Wine start included: %s ms (%s KiB/s)\n' "$fast_ms" \
    $((256 * 1000 / (fast_ms > 0 ? fast_ms : 1)))
printf '   64 KiB update at the line rate, Wine start included: %s ms (%s KiB/s)\n' "$line_ms" \
    $((64 * 1000 / (line_ms > 0 ? line_ms : 1)))
printf '   search on a silent line: %s ms\n' "$silent_ms"
printf '   the HTTP API checks, Wine start and Ctrl+C included: %s ms\n' "$service_ms"
if [ "$failures" != 0 ]; then
    echo "FAILED: $failures Windows check(s)"
    exit 1
fi
echo "all Windows checks passed"
