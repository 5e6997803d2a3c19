#!/usr/bin/env bash
# The sources the Windows build compiles itself, from Debian's source packages of the libraries
# Debian ships for Linux only: libsodium into build/third_party/libsodium, simdjson into
# build/third_party/simdjson. Quick when the unpacked source is already of the version apt knows.
source "$(dirname "$0")/lib.sh"

# dpkg-source unpacks and patches.
ensure_packages dpkg-dev
fetch_sodium_source
fetch_simdjson_source
