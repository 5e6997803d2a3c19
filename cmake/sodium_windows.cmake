# libsodium for the Windows cross build: Debian's source package of the libsodium the Linux build
# links (scripts/fetch_sources.sh unpacks it into build/third_party/libsodium), compiled here as a
# static library by rules of our own. Its configure script is not used: the few facts it would
# find out are given below, and version.h is made from its template here. Only the portable C
# implementations are built; the CPU-specific ones (SSE, AVX2, the assembly files) stay out, their
# sources compile to nothing without their HAVE_* macros.
set(STB_SODIUM_SOURCE_DIR ${CMAKE_SOURCE_DIR}/build/third_party/libsodium
    CACHE PATH "Unpacked source package of libsodium (scripts/fetch_sources.sh)")

if(NOT EXISTS ${STB_SODIUM_SOURCE_DIR}/src/libsodium/include/sodium.h OR
   NOT EXISTS ${STB_SODIUM_SOURCE_DIR}/configure.ac)
    message(FATAL_ERROR
        "The Windows build compiles libsodium from Debian's source package, which is not in "
        "${STB_SODIUM_SOURCE_DIR}. Run scripts/fetch_sources.sh first, then configure again.")
endif()

enable_language(C)

set(stb_sodium_src ${STB_SODIUM_SOURCE_DIR}/src/libsodium)
file(READ ${STB_SODIUM_SOURCE_DIR}/configure.ac stb_sodium_configure)
string(REGEX MATCH "AC_INIT\\(\\[libsodium\\],[ ]*\\[([0-9.]+)\\]" _ "${stb_sodium_configure}")
set(VERSION ${CMAKE_MATCH_1})
string(REGEX MATCH "SODIUM_LIBRARY_VERSION_MAJOR=([0-9]+)" _ "${stb_sodium_configure}")
set(SODIUM_LIBRARY_VERSION_MAJOR ${CMAKE_MATCH_1})
string(REGEX MATCH "SODIUM_LIBRARY_VERSION_MINOR=([0-9]+)" _ "${stb_sodium_configure}")
set(SODIUM_LIBRARY_VERSION_MINOR ${CMAKE_MATCH_1})
if(NOT VERSION OR NOT SODIUM_LIBRARY_VERSION_MAJOR OR NOT SODIUM_LIBRARY_VERSION_MINOR)
    message(FATAL_ERROR "No libsodium version in ${STB_SODIUM_SOURCE_DIR}/configure.ac")
endif()
# The full library, not its minimal build.
set(SODIUM_LIBRARY_MINIMAL_DEF "")
set(stb_sodium_generated ${CMAKE_BINARY_DIR}/libsodium/include)
configure_file(${stb_sodium_src}/include/sodium/version.h.in
               ${stb_sodium_generated}/sodium/version.h @ONLY)
unset(VERSION)
file(STRINGS ${STB_SODIUM_SOURCE_DIR}/VERSION stb_sodium_debian_version LIMIT_COUNT 1)
message(STATUS "libsodium for Windows: Debian's source package ${stb_sodium_debian_version}")

file(GLOB_RECURSE stb_sodium_sources CONFIGURE_DEPENDS ${stb_sodium_src}/*.c)
add_library(stb_sodium_static STATIC ${stb_sodium_sources})
# Its own code, its own warnings: the project's -Werror and -Wconversion are not for it.
set_property(TARGET stb_sodium_static PROPERTY COMPILE_OPTIONS -w)
set_property(TARGET stb_sodium_static PROPERTY C_STANDARD 99)
target_include_directories(stb_sodium_static PRIVATE
    ${stb_sodium_generated} ${stb_sodium_generated}/sodium
    ${stb_sodium_src}/include ${stb_sodium_src}/include/sodium)
# CONFIGURED: what configure would have said to the sources, given here instead.
target_compile_definitions(stb_sodium_static PRIVATE SODIUM_STATIC CONFIGURED=1
                                                     NATIVE_LITTLE_ENDIAN=1)
# randombytes asks Windows for its random bytes through advapi32 (RtlGenRandom).
target_link_libraries(stb_sodium_static PUBLIC advapi32)

# What project code sees: <sodium.h> as a system header, the library linked statically.
add_library(stb_sodium INTERFACE)
target_link_libraries(stb_sodium INTERFACE stb_sodium_static)
# The generated version.h includes export.h by its name alone, which is in include/sodium.
target_include_directories(stb_sodium SYSTEM INTERFACE
    ${stb_sodium_generated} ${stb_sodium_src}/include ${stb_sodium_src}/include/sodium)
target_compile_definitions(stb_sodium INTERFACE SODIUM_STATIC)
