#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test with ctest, the Windows
# build under Wine, the packages, then the loader's fuzzer for a bounded time. Exits non-zero on
# any failure.
#   STB_FUZZ_SECONDS  how long the fuzzer runs (default 60; 0 skips it)
#   STB_TEST_ASAN=1   also build and run the suite with AddressSanitizer + UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

ensure_packages "${STB_BUILD_PACKAGES[@]}" "${STB_TEST_PACKAGES[@]}" "${STB_GUI_PACKAGES[@]}"
# The Qt dialog's tests use real widgets without a display.
export QT_QPA_PLATFORM=offscreen

jobs=$(nproc)
cmake --preset linux
cmake --build --preset linux -j "$jobs"
# Slow protocol time-outs run side by side; the tests use their own pseudo-terminals.
ctest --preset linux -j "$((jobs * 2))"

if [ "${STB_TEST_ASAN:-0}" = 1 ]; then
    cmake --preset linux-asan
    cmake --build --preset linux-asan -j "$jobs"
    ctest --preset linux-asan -j "$((jobs * 2))"
fi

# The Windows build, cross-compiled and run under Wine.
if [ -f scripts/test_windows.sh ]; then
    bash scripts/test_windows.sh
fi

# The packages built from a clean tree, installed, checked and removed (the Windows installer in
# the Wine prefix of the Windows tests).
bash scripts/test_packages.sh

fuzz_seconds=${STB_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
    cmake --preset fuzz
    cmake --build --preset fuzz -j "$jobs" --target fuzz_load_update_file
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cp tests/fuzz/corpus/* "$work/"
    echo "fuzzing the update-file loader for ${fuzz_seconds}s"
    build/fuzz/tests/fuzz/fuzz_load_update_file -max_total_time="$fuzz_seconds" -max_len=70000 \
        -print_final_stats=1 "$work" 2>&1 | tail -n 12
fi
