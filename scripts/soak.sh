#!/usr/bin/env bash
# The long runs at full size (the test suite runs them smaller): the hostile line over many
# seeds through single runs and stations, a station of four channels serving 1,000 boxes, and
# 100 updates in one Qt dialog window. Prints the figures; exits non-zero on any failure.
#   STB_SOAK_ONLY   chaos | station | dialog: run only that part
#   STB_CHAOS_*, STB_SOAK_*: override the sizes below (see tests/test_chaos.cpp, test_soak.cpp)
source "$(dirname "$0")/lib.sh"

stb_prepare_linux_tests
jobs=$(nproc)
cmake --build --preset linux -j "$jobs" --target test_chaos test_soak soak_dialog_qt
tests=build/linux/tests
only=${STB_SOAK_ONLY:-}

if [ -z "$only" ] || [ "$only" = chaos ]; then
    STB_CHAOS_SEEDS=${STB_CHAOS_SEEDS:-1000} STB_CHAOS_STATION_SEEDS=${STB_CHAOS_STATION_SEEDS:-200} \
        "$tests/test_chaos"
fi
if [ -z "$only" ] || [ "$only" = station ]; then
    STB_SOAK_BOXES=${STB_SOAK_BOXES:-1000} STB_SOAK_CHECKPOINT=${STB_SOAK_CHECKPOINT:-100} \
        "$tests/test_soak"
fi
if [ -z "$only" ] || [ "$only" = dialog ]; then
    STB_SOAK_DIALOG_UPDATES=${STB_SOAK_DIALOG_UPDATES:-100} \
        STB_SOAK_DIALOG_CHECKPOINT=${STB_SOAK_DIALOG_CHECKPOINT:-10} "$tests/soak_dialog_qt"
fi
