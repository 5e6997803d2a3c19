#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test with ctest (also under
# ThreadSanitizer), the Windows build under Wine, the packages, then the fuzzers for a bounded time.
# Exits non-zero on any failure.
#   STB_FUZZ_SECONDS  how long the two fuzzers run together (default 60; 0 skips them)
#   STB_TEST_ASAN=1   also build and run the suite with AddressSanitizer + UBSan
# The suite always runs a second time under ThreadSanitizer (preset linux-tsan).
source "$(dirname "$0")/lib.sh"

stb_prepare_linux_tests
jobs=$(nproc)
cmake --build --preset linux -j "$jobs"
# Slow protocol time-outs run side by side; the tests use their own pseudo-terminals.
ctest --preset linux -j "$((jobs * 2))"

if [ "${STB_TEST_ASAN:-0}" = 1 ]; then
    cmake --preset linux-asan
    cmake --build --preset linux-asan -j "$jobs"
    # The long runs run once, above, as under ThreadSanitizer below: their memory checks would
    # only measure the sanitizer's quarantine of freed blocks.
    ctest --preset linux-asan -j "$((jobs * 2))" -LE long
fi

# The whole suite again under ThreadSanitizer, the Qt dialog's tests included. Its five- to
# fifteen-fold slowdown can push a tight timing check (a read that must end before its own
# 20 ms time-out) over its bound on a busy machine: such a test gets two more tries here, and
# none in the suite above.
cmake --preset linux-tsan
cmake --build --preset linux-tsan -j "$jobs"
# The long runs (the hostile line and the long shifts, label "long") run once, above: they are
# mostly waiting on the line, and under the sanitizer they would only take its slowdown again.
ctest --preset linux-tsan -j "$((jobs * 2))" --repeat until-pass:3 -LE long

# The Windows build, cross-compiled and run under Wine.
bash tests/windows/run.sh

# The packages built from a clean tree, installed, checked and removed (the Windows installer in
# the Wine prefix of the Windows tests).
bash tests/packages/run.sh

# Both fuzzers share the fuzzing time: the loader's checks on update files, and the update stages
# on the box's replies.
fuzz_seconds=${STB_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
    cmake --preset fuzz
    cmake --build --preset fuzz -j "$jobs" --target fuzz_load_update_file fuzz_update_replies
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    loader_seconds=$(((fuzz_seconds + 1) / 2))
    replies_seconds=$((fuzz_seconds - loader_seconds))
    mkdir "$work/loader" "$work/replies"
    cp tests/fuzz/corpus/* "$work/loader/"
    cp tests/fuzz/corpus_replies/* "$work/replies/"
    echo "fuzzing the update-file loader for ${loader_seconds}s"
    build/fuzz/tests/fuzz/fuzz_load_update_file -max_total_time="$loader_seconds" -max_len=70000 \
        -print_final_stats=1 "$work/loader" 2>&1 | tail -n 12
    if [ "$replies_seconds" -gt 0 ]; then
        echo "fuzzing the update stages on the box's replies for ${replies_seconds}s"
        build/fuzz/tests/fuzz/fuzz_update_replies -max_total_time="$replies_seconds" \
            -max_len=4096 -print_final_stats=1 "$work/replies" 2>&1 | tail -n 12
    fi
fi
