#!/usr/bin/env bash
# Builds and runs every benchmark, printing its measurements. Not part of the test command:
# benchmarks measure, they do not judge a loaded CI machine.
source "$(dirname "$0")/lib.sh"

ensure_packages "${STB_BUILD_PACKAGES[@]}" "${STB_TEST_PACKAGES[@]}"
cmake --preset linux
cmake --build --preset linux -j "$(nproc)"
status=0
for bench in build/linux/bench/bench_*; do
    [ -x "$bench" ] || continue
    echo "== $(basename "$bench")"
    "$bench" || status=1
done
echo "== page_cpu.py"
/usr/bin/python3 bench/page_cpu.py --cli build/linux/cli/stb-update-cli \
    --emulator build/linux/tools/stb-emulator/stb-emulator || status=1
exit "$status"
