#!/usr/bin/env bash
# Builds every package from a clean tree, each in a build folder of its own:
#   build/package-linux/stb-update_VERSION_amd64.deb      the Debian package
#   build/package-windows/stb-update-VERSION-win64.exe    the Windows installer (NSIS)
#   build/package-windows/stb-update-VERSION-win64.zip    the portable form: both executables
# The Debian package is built with Debian's own compiler and linker flags (dpkg-buildflags).
source "$(dirname "$0")/lib.sh"

ensure_packages "${STB_BUILD_PACKAGES[@]}" "${STB_PACKAGE_PACKAGES[@]}" \
    g++-mingw-w64-x86-64-posix zip
jobs=$(nproc)

linux=build/package-linux
rm -rf "$linux"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DSTB_BUILD_QT=ON -DSTB_BUILD_TESTS=OFF -DSTB_BUILD_BENCH=OFF >/dev/null
cmake --build "$linux" -j "$jobs"
(cd "$linux" && cpack -G DEB)

windows=build/package-windows
rm -rf "$windows"
# libsodium and simdjson, compiled from Debian's source packages (cmake/sodium_windows.cmake,
# cmake/simdjson_windows.cmake).
fetch_sodium_source
fetch_simdjson_source
cmake -S . -B "$windows" -G Ninja --toolchain cmake/toolchain-mingw64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DSTB_BUILD_QT=OFF -DSTB_BUILD_TESTS=OFF -DSTB_BUILD_BENCH=OFF \
    "-DCMAKE_EXE_LINKER_FLAGS=-static -static-libgcc -static-libstdc++ -s" >/dev/null
cmake --build "$windows" -j "$jobs"
(cd "$windows" && cpack -G NSIS)

echo "== packages"
ls -l "$linux"/stb-update_*.deb "$windows"/stb-update-*-win64.exe "$windows"/stb-update-*-win64.zip
