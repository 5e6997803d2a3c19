# simdjson for the Windows cross build: Debian's source package of the simdjson the Linux build
# links (scripts/fetch_sources.sh unpacks it into build/third_party/simdjson), its single-file
# form (singleheader/simdjson.cpp and simdjson.h) compiled here as a static library.
set(STB_SIMDJSON_SOURCE_DIR ${CMAKE_SOURCE_DIR}/build/third_party/simdjson
    CACHE PATH "Unpacked source package of simdjson (scripts/fetch_sources.sh)")

if(NOT EXISTS ${STB_SIMDJSON_SOURCE_DIR}/singleheader/simdjson.cpp OR
   NOT EXISTS ${STB_SIMDJSON_SOURCE_DIR}/singleheader/simdjson.h)
    message(FATAL_ERROR
        "The Windows build compiles simdjson from Debian's source package, which is not in "
        "${STB_SIMDJSON_SOURCE_DIR}. Run scripts/fetch_sources.sh first, then configure again.")
endif()

file(STRINGS ${STB_SIMDJSON_SOURCE_DIR}/VERSION stb_simdjson_debian_version LIMIT_COUNT 1)
message(STATUS "simdjson for Windows: Debian's source package ${stb_simdjson_debian_version}")

add_library(stb_simdjson_static STATIC ${STB_SIMDJSON_SOURCE_DIR}/singleheader/simdjson.cpp)
# Not our code: its own warnings are its authors' business.
set_property(TARGET stb_simdjson_static PROPERTY COMPILE_OPTIONS -w)
# Threads are not used by the reader; the one-file library needs no other switch.
target_include_directories(stb_simdjson_static SYSTEM PUBLIC
                           ${STB_SIMDJSON_SOURCE_DIR}/singleheader)

# What project code sees: <simdjson.h> as a system header, the library linked statically.
add_library(stb_simdjson INTERFACE)
target_link_libraries(stb_simdjson INTERFACE stb_simdjson_static)
