# simdjson (the record reader's JSON parser, its On-Demand API) as the target stb_simdjson.
# Native builds take Debian's libsimdjson-dev; the Windows cross build compiles the single-file
# form of Debian's source package of the same version (cmake/simdjson_windows.cmake, from
# scripts/fetch_sources.sh).
if(CMAKE_CROSSCOMPILING AND WIN32)
    include(${CMAKE_SOURCE_DIR}/cmake/simdjson_windows.cmake)
else()
    find_package(simdjson CONFIG REQUIRED)
    add_library(stb_simdjson INTERFACE)
    target_link_libraries(stb_simdjson INTERFACE simdjson::simdjson)
endif()
