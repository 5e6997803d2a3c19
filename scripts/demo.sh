#!/usr/bin/env bash
# The tool at work: installs what is missing, builds, writes a sample update file, starts the box
# emulator on a pseudo-terminal as COM1 and opens the dialog with the sample as its default file.
# Without a display the console front end runs the same update against the emulator instead.
#
# scripts/demo.sh --station: four emulators, each serving box after box with a swap between them
# (the second refuses its second box), and the station window preset to them; without a display
# the console station runs instead. Records go to a file in the demo's temporary folder.
station=0
if [ "${1:-}" = "--station" ]; then
    station=1
elif [ $# -gt 0 ]; then
    echo "usage: scripts/demo.sh [--station]" >&2
    exit 64
fi
source "$(dirname "$0")/lib.sh"

has_display=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    has_display=1
fi
packages=("${STB_BUILD_PACKAGES[@]}" "${STB_GUI_PACKAGES[@]}")
# Qt's own Wayland support comes in a package of its own.
[ -n "${WAYLAND_DISPLAY:-}" ] && packages+=(qt6-wayland)
ensure_packages "${packages[@]}"

cmake --preset linux >/dev/null
targets=(stb-update stb-update-cli stb-emulator)
[ "$station" = 1 ] && targets+=(stb-update-station)
cmake --build --preset linux -j "$(nproc)" --target "${targets[@]}"

bin=build/linux
emulator=$bin/tools/stb-emulator/stb-emulator
work=$(mktemp -d)
emulator_pid=
station_pids=()
cleanup() {
    for pid in $emulator_pid "${station_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sample=$work/flash.bin
"$emulator" --write-sample "$sample"

if [ "$station" = 1 ]; then
    ports=()
    for n in 1 2 3 4; do
        extra=()
        # The second fixture's second box refuses the update: its row turns red.
        [ "$n" = 2 ] && extra=(--fail-box 2 --search-reply cc)
        "$emulator" --serve --image "$sample" --swap-ms 5000 --link "$work/box$n" \
            --progress-interval-ms 200 "${extra[@]}" >"$work/box$n.log" 2>&1 &
        station_pids+=($!)
        ports+=("$work/box$n")
    done
    for n in 1 2 3 4; do
        for _ in $(seq 1 100); do
            [ -e "$work/box$n" ] && break
            sleep 0.1
        done
        if [ ! -e "$work/box$n" ]; then
            echo "the box emulator $n did not start:" >&2
            cat "$work/box$n.log" >&2
            exit 1
        fi
    done
    port_list=$(IFS=,; echo "${ports[*]}")
    echo "four box emulators: ${ports[*]}"
    if [ "$has_display" = 1 ]; then
        echo "starting stb-update-station preset to them; press Start (Enter)"
        "$bin/app/stb-update-station" --port "$port_list" --record "$work/records.jsonl" "$sample"
    else
        echo "no display: running the console station instead (Ctrl+C stops it)"
        "$bin/cli/stb-update-cli" --station --port "$port_list" --record "$work/records.jsonl" \
            "$sample" || true
    fi
    echo "records of this demo:"
    cat "$work/records.jsonl" 2>/dev/null || true
    exit 0
fi

# The box answers one update after another until the demo ends.
"$emulator" --serve --image "$sample" >"$work/emulator.log" 2>&1 &
emulator_pid=$!
pty=
for _ in $(seq 1 100); do
    pty=$(head -n 1 "$work/emulator.log" | grep -o '/dev/pts/[0-9]*' || true)
    [ -n "$pty" ] && break
    kill -0 "$emulator_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$pty" ]; then
    echo "the box emulator did not start:" >&2
    cat "$work/emulator.log" >&2
    exit 1
fi
export STB_UPDATE_COM1=$pty
echo "box emulator on $pty, which is COM1 for this demo"

if [ "$has_display" = 1 ]; then
    # The dialog proposes flash.bin beside its executable: that is the sample.
    cp "$sample" "$bin/app/flash.bin"
    echo "starting stb-update: COM1 and $bin/app/flash.bin are preselected; press Update"
    echo "(the About box is in the window's context menu: right-click the window, or Alt+Space)"
    "$bin/app/stb-update"
else
    echo "no display (\$DISPLAY and \$WAYLAND_DISPLAY are empty): running the console front end"
    echo "instead: stb-update-cli --port COM1 $sample"
    "$bin/cli/stb-update-cli" --port COM1 "$sample"
fi
