# Shared by the README's commands and the test suites, which source it first: they run strictly
# (any failure ends them) from the tree's root, wherever they were started from. Then the
# packages they need, and installing whatever is missing.
set -euo pipefail
STB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$STB_ROOT"

# CLI11 and nlohmann-json are header-only: the native and the Windows builds use the same headers.
# libjs-chart.js is built into the station's web page. The web page's tests drive Chromium.
# pkg-config finds libudev for the build (and umockdev for the tests); scripts/package.sh builds
# without the test packages, which would otherwise bring it in.
# The station's service: Boost.Beast (headers), OpenSSL, prometheus-cpp's core, libsystemd; libpq
# and OpenSSL's crypto library: the records database's client and its stable record ids.
# libsodium: Ed25519 signatures (signed images, signed record chains). libsimdjson-dev: the record
# reader's JSON parser.
STB_BUILD_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev qt6-base-dev libgl-dev libudev-dev
                    pkg-config libcli11-dev nlohmann-json3-dev libboost-dev libssl-dev
                    prometheus-cpp-dev libsystemd-dev libpq-dev libjs-chart.js libsodium-dev
                    libsimdjson-dev)
# python3-jsonschema checks the service's answers against its OpenAPI document, and prometheus
# brings promtool for its metrics; the records database's tests and benchmark start a PostgreSQL
# 15 server of their own; systemd's systemd-analyze rates the shipped unit's sandbox.
# cpp-httplib's client talks to the service in its tests and benchmark; minisign signs the
# images of the signature tests.
STB_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth umockdev libumockdev-dev
                   libcpp-httplib-dev python3 python3-jsonschema prometheus postgresql-15 chromium
                   chromium-driver python3-selenium systemd minisign)
# The Windows build: the mingw-w64 cross compiler (posix threads), GoogleTest's sources to build
# with it, Wine to run the results, Xvfb for the dialog, zip for the package, Boost's headers for
# the service (Beast and Asio), Python for the checks of the station's HTTP API, dpkg-dev's
# dpkg-source to unpack the source packages the build compiles (scripts/fetch_sources.sh).
STB_WINDOWS_PACKAGES=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix googletest wine wine64 xvfb
                      xauth zip unzip libcli11-dev nlohmann-json3-dev libboost-dev libjs-chart.js
                      dpkg-dev python3
                      # The box emulator's native build configures the whole project: the
                      # serial layer's libudev, the service's and the records database's libraries.
                      pkg-config libudev-dev libcpp-httplib-dev libssl-dev prometheus-cpp-dev
                      libsystemd-dev libpq-dev libsodium-dev libsimdjson-dev
                      # The signatures of the signed-file checks under Wine.
                      minisign
                      # What Wine's X11 driver and its fonts load at run time (only recommended
                      # by the wine packages, and recommendations are not installed here), and
                      # the X server's own fonts.
                      libxrender1 libxrandr2 libxi6 libxcursor1 libxfixes3 libxinerama1
                      libxcomposite1 libxxf86vm1 libgl1 libgnutls30 fonts-wine fonts-liberation
                      xfonts-base)
# The packages and their checks: CPack's Debian package with dpkg-shlibdeps (dpkg-dev), lintian,
# the desktop entry's and the metainfo's validators, man to render the manual pages, makensis for
# the Windows installer.
STB_PACKAGE_PACKAGES=(dpkg-dev lintian desktop-file-utils appstream man-db groff-base nsis)
# The Qt dialog's widgets draw text even on the offscreen platform: a fixed-pitch face keeps the
# dialog's layout as its templates give it.
STB_GUI_PACKAGES=(fonts-dejavu-core)

ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${missing[@]}"
}

# The native build as the Linux test runs want it: every package of the build and the tests, the
# Qt tests' real widgets without a display, the linux preset configured.
stb_prepare_linux_tests() {
    ensure_packages "${STB_BUILD_PACKAGES[@]}" "${STB_TEST_PACKAGES[@]}" "${STB_GUI_PACKAGES[@]}"
    export QT_QPA_PLATFORM=offscreen
    cmake --preset linux
}


# Libraries the Windows build compiles from Debian's source packages (Debian ships them for Linux
# only): unpacked into build/third_party/NAME, with the Debian version in NAME/VERSION.
STB_THIRD_PARTY_DIR=${STB_THIRD_PARTY_DIR:-$STB_ROOT/build/third_party}
STB_SOURCES_ENTRY=/etc/apt/sources.list.d/stb-update-src.sources

# The deb-src twin of the system's Debian entries (same mirrors, suites and keyring).
stb_source_entries() {
    local system=/etc/apt/sources.list.d/debian.sources
    if [ -f "$system" ]; then
        sed -e '/^#/d' -e 's/^Types:.*$/Types: deb-src/' "$system"
        return
    fi
    cat <<'ENTRIES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
ENTRIES
}

# Unpacks the source package of a binary package, at the version apt knows for the binary, into
# $STB_THIRD_PARTY_DIR/DEST. apt checks the .dsc against the signed Sources index; dpkg-source
# checks the tarballs against the .dsc and applies Debian's patches. Nothing in it is run.
#   fetch_debian_source BINARY-PACKAGE DEST FILE-THAT-MUST-EXIST
fetch_debian_source() {
    local binary=$1 dest=$STB_THIRD_PARTY_DIR/$2 marker=$3
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    # The source package's name and version: a binary rebuilt alone (binNMU) has a version of its
    # own, the source keeps the one it was built from.
    local source version
    source=$(dpkg-query -W -f='${source:Package}' "$binary" 2>/dev/null || true)
    version=$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null || true)
    if [ -z "$source" ] || [ -z "$version" ]; then
        local fields
        fields=$(apt-cache show --no-all-versions "$binary" 2>/dev/null || true)
        version=$(sed -n 's/^Version: //p' <<<"$fields" | head -n 1)
        source=$(sed -n 's/^Source: //p' <<<"$fields" | head -n 1)
        if [[ "$source" =~ ^([^ ]+)\ \((.+)\)$ ]]; then
            source=${BASH_REMATCH[1]}
            version=${BASH_REMATCH[2]}
        fi
        [ -n "$source" ] || source=$binary
    fi
    if [ -z "$version" ]; then
        echo "no version of $binary is known to apt" >&2
        return 1
    fi
    if [ -f "$dest/$marker" ] && [ "$(cat "$dest/VERSION" 2>/dev/null)" = "$version" ]; then
        echo "$source $version: $dest"
        return 0
    fi
    has_source() { # (grep -q would end the pipe early, which pipefail counts as a failure)
        apt-cache showsrc --only-source "$source" 2>/dev/null | grep -xF "Version: $version" \
            >/dev/null
    }
    if ! has_source; then
        if ! grep -qs '^Types:.*deb-src' /etc/apt/sources.list.d/debian.sources; then
            local entries
            entries=$(stb_source_entries)
            if [ "$(cat "$STB_SOURCES_ENTRY" 2>/dev/null)" != "$entries" ]; then
                echo "adding Debian's source entries: $STB_SOURCES_ENTRY"
                printf '%s\n' "$entries" | "${sudo[@]}" tee "$STB_SOURCES_ENTRY" >/dev/null
            fi
        fi
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
        if ! has_source; then
            echo "apt knows no source package $source $version" >&2
            return 1
        fi
    fi
    echo "fetching $source $version's source package"
    mkdir -p "$STB_THIRD_PARTY_DIR"
    local work
    work=$(mktemp -d "$STB_THIRD_PARTY_DIR/$source-source.XXXXXX")
    # apt downloads as its own user when it can write the folder.
    [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1 && chown _apt "$work"
    # dpkg-source also tries the maintainer's signature; without Debian's developer keyring it
    # cannot, which is why the hashes apt checked are what the source's origin rests on.
    if ! (cd "$work" && apt-get source -q --download-only "$source=$version" &&
        dpkg-source -x ./*.dsc source) >"$work.log" 2>&1 ||
        [ ! -f "$work/source/$marker" ]; then
        echo "could not unpack $source $version (kept in $work):" >&2
        cat "$work.log" >&2
        return 1
    fi
    printf '%s\n' "$version" >"$work/source/VERSION"
    rm -rf "$dest"
    mv "$work/source" "$dest"
    rm -rf "$work" "$work.log"
    echo "$source $version: $dest"
}

# libsodium for the Windows build (cmake/sodium_windows.cmake), the version of libsodium-dev.
fetch_sodium_source() {
    fetch_debian_source libsodium-dev libsodium src/libsodium/include/sodium.h
}

# simdjson for the Windows build (cmake/simdjson_windows.cmake), the version of libsimdjson-dev.
fetch_simdjson_source() {
    fetch_debian_source libsimdjson-dev simdjson singleheader/simdjson.cpp
}
