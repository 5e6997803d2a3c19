# Signed update files: the signature check of a 4 MiB image, and a station's start with and
# without trusted keys.
if(NOT WIN32 AND TARGET stb_signing AND TARGET stb-update-cli)
    add_executable(bench_signatures bench_signatures.cpp)
    target_link_libraries(bench_signatures PRIVATE stb_station_core stb_system afx_console
                                                   stb_test_support)
    target_compile_definitions(bench_signatures PRIVATE
                               STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(bench_signatures stb-update-cli)
endif()
