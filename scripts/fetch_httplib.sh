#!/usr/bin/env bash
# Puts cpp-httplib's single header, as Debian ships and patches it, where the Windows cross build
# looks for it (build/third_party/cpp-httplib/httplib.h). Quick when it is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

ensure_packages dpkg-dev
fetch_httplib_header
