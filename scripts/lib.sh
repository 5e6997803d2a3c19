# Shared by the README's commands: the packages they need, and installing whatever is missing.

# CLI11 and nlohmann-json are header-only: the native and the Windows builds use the same headers.
# libjs-chart.js is built into the station's web page. The web page's tests drive Chromium.
# pkg-config finds libudev for the build (and umockdev for the tests); scripts/package.sh builds
# without the test packages, which would otherwise bring it in.
# The station's service: cpp-httplib (with OpenSSL), prometheus-cpp's core, libsystemd; libpq
# and OpenSSL's crypto library: the records database's client and its stable record ids.
STB_BUILD_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev qt6-base-dev libgl-dev libudev-dev
                    pkg-config libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev
                    prometheus-cpp-dev libsystemd-dev libpq-dev libjs-chart.js)
# python3-jsonschema checks the service's answers against its OpenAPI document, and prometheus
# brings promtool for its metrics; the records database's tests and benchmark start a PostgreSQL
# 15 server of their own; systemd's systemd-analyze rates the shipped unit's sandbox.
STB_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth umockdev libumockdev-dev
                   python3 python3-jsonschema prometheus postgresql-15 chromium chromium-driver
                   python3-selenium systemd)
# The Windows build: the mingw-w64 cross compiler (posix threads), GoogleTest's sources to build
# with it, Wine to run the results, Xvfb for the dialog, zip for the package, dpkg-source for
# cpp-httplib's header (fetch_httplib_header), Python for the checks of the station's HTTP API.
STB_WINDOWS_PACKAGES=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix googletest wine wine64 xvfb
                      xauth zip unzip libcli11-dev nlohmann-json3-dev libjs-chart.js dpkg-dev python3
                      # The box emulator's native build configures the whole project: the
                      # serial layer's libudev, the service's and the records database's libraries.
                      pkg-config libudev-dev libcpp-httplib-dev libssl-dev prometheus-cpp-dev
                      libsystemd-dev libpq-dev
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

# cpp-httplib's single header for the Windows build. Debian's binary packages hold only the split
# library, so the header comes from the source package of the installed version: apt checks the
# .dsc against the signed Sources index, dpkg-source checks the tarballs against the .dsc and
# applies Debian's patches (security fixes among them). Nothing downloaded is run.
STB_HTTPLIB_DIR=build/third_party/cpp-httplib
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

fetch_httplib_header() {
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    local version
    version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev 2>/dev/null || true)
    [ -n "$version" ] ||
        version=$(apt-cache show --no-all-versions libcpp-httplib-dev 2>/dev/null |
            sed -n 's/^Version: //p' | head -n 1)
    if [ -z "$version" ]; then
        echo "no version of libcpp-httplib-dev is known to apt" >&2
        return 1
    fi
    if [ -f "$STB_HTTPLIB_DIR/httplib.h" ] &&
        [ "$(cat "$STB_HTTPLIB_DIR/VERSION" 2>/dev/null)" = "$version" ]; then
        return 0
    fi
    has_source() {
        apt-cache showsrc --only-source cpp-httplib 2>/dev/null | grep -qxF "Version: $version"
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
            echo "apt knows no source package cpp-httplib $version" >&2
            return 1
        fi
    fi
    echo "fetching cpp-httplib $version's source package"
    mkdir -p "$(dirname "$STB_HTTPLIB_DIR")"
    local work
    work=$(mktemp -d "$(dirname "$STB_HTTPLIB_DIR")/cpp-httplib-source.XXXXXX")
    # apt downloads as its own user when it can write the folder.
    [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1 && chown _apt "$work"
    # dpkg-source also tries the maintainer's signature; without Debian's developer keyring it
    # cannot, which is why the hashes apt checked are what the header's origin rests on.
    if ! (cd "$work" && apt-get source -q --download-only "cpp-httplib=$version" &&
        dpkg-source -x ./*.dsc source) >"$work.log" 2>&1 ||
        [ ! -f "$work/source/httplib.h" ]; then
        echo "could not unpack cpp-httplib $version (kept in $work):" >&2
        cat "$work.log" >&2
        return 1
    fi
    mkdir -p "$STB_HTTPLIB_DIR"
    cp "$work/source/httplib.h" "$STB_HTTPLIB_DIR/httplib.h.new"
    mv "$STB_HTTPLIB_DIR/httplib.h.new" "$STB_HTTPLIB_DIR/httplib.h"
    cp "$work/source/LICENSE" "$STB_HTTPLIB_DIR/LICENSE" 2>/dev/null || true
    printf '%s\n' "$version" >"$STB_HTTPLIB_DIR/VERSION"
    rm -rf "$work" "$work.log"
    echo "cpp-httplib $version: $STB_HTTPLIB_DIR/httplib.h"
}
