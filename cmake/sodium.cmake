# libsodium (Ed25519 signatures and BLAKE2b) as the target stb_sodium. Native builds take
# Debian's libsodium-dev; the Windows cross build compiles Debian's source package of the same
# library as a static library (cmake/sodium_windows.cmake, from scripts/fetch_sources.sh).
if(CMAKE_CROSSCOMPILING AND WIN32)
    include(${CMAKE_SOURCE_DIR}/cmake/sodium_windows.cmake)
else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
    add_library(stb_sodium INTERFACE)
    target_link_libraries(stb_sodium INTERFACE PkgConfig::SODIUM)
endif()
