#!/usr/bin/env bash
# The tool at work: installs what is missing, builds, writes a sample update file, starts the box
# emulator on a pseudo-terminal as COM1 and opens the dialog with the sample as its default file.
# Without a display the console front end runs the same update against the emulator instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

has_display=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    has_display=1
fi
packages=("${STB_BUILD_PACKAGES[@]}" "${STB_GUI_PACKAGES[@]}")
# Qt's own Wayland support comes in a package of its own.
[ -n "${WAYLAND_DISPLAY:-}" ] && packages+=(qt6-wayland)
ensure_packages "${packages[@]}"

cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target stb-update stb-update-cli stb-emulator

bin=build/linux
emulator=$bin/tools/stb-emulator/stb-emulator
work=$(mktemp -d)
emulator_pid=
cleanup() {
    if [ -n "$emulator_pid" ]; then
        kill "$emulator_pid" 2>/dev/null || true
        wait "$emulator_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sample=$work/flash.bin
"$emulator" --write-sample "$sample"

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
