# Shared by the README's commands: the packages they need, and installing whatever is missing.

# CLI11 and nlohmann-json are header-only: the native and the Windows builds use the same headers.
# libjs-chart.js is built into the station's web page. The web page's tests drive Chromium.
# pkg-config finds libudev for the build (and umockdev for the tests); scripts/package.sh builds
# without the test packages, which would otherwise bring it in.
# The station's service: Boost.Beast (headers), OpenSSL, prometheus-cpp's core, libsystemd; libpq
# and OpenSSL's crypto library: the records database's client and its stable record ids.
# libsodium: Ed25519 signatures (signed images, signed record chains).
STB_BUILD_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev qt6-base-dev libgl-dev libudev-dev
                    pkg-config libcli11-dev nlohmann-json3-dev libboost-dev libssl-dev
                    prometheus-cpp-dev libsystemd-dev libpq-dev libjs-chart.js libsodium-dev)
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
# the service (Beast and Asio), Python for the checks of the station's HTTP API.
STB_WINDOWS_PACKAGES=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix googletest wine wine64 xvfb
                      xauth zip unzip libcli11-dev nlohmann-json3-dev libboost-dev libjs-chart.js
                      dpkg-dev python3
                      # The box emulator's native build configures the whole project: the
                      # serial layer's libudev, the service's and the records database's libraries.
                      pkg-config libudev-dev libcpp-httplib-dev libssl-dev prometheus-cpp-dev
                      libsystemd-dev libpq-dev libsodium-dev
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

