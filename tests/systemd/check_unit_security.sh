#!/bin/sh
# Rates a systemd unit file's sandbox as systemd itself does (systemd-analyze security, offline)
# and fails above the exposure allowed, or when systemd ignores one of the unit's lines.
# usage: check_unit_security.sh UNIT-FILE MAX-EXPOSURE (as systemd shows it: 2.0)
set -eu
unit=$1
max=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze is missing (Debian: the systemd package; scripts/test.sh installs it)" >&2
    exit 1
fi
# --threshold counts in tenths of the shown level.
threshold=$(echo "$max" | awk '{ printf "%d", $1 * 10 + 0.5 }')
status=0
output=$(systemd-analyze security --offline=yes --no-pager --threshold="$threshold" "$unit" 2>&1) ||
    status=$?
printf '%s\n' "$output"
# A misspelt or malformed setting is ignored with a warning naming the file and its line.
if printf '%s\n' "$output" | grep -F "$unit:" >/dev/null; then
    echo "systemd ignores lines of $unit (above)" >&2
    exit 1
fi
level=$(printf '%s\n' "$output" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
if [ -z "$level" ]; then
    echo "no exposure level in systemd-analyze's answer" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "exposure $level is above $max" >&2
    exit 1
fi
echo "exposure $level, at most $max"
