# The line: a line of stations (10 x 8 channels by default) on box emulators, followed by the
# line service; its CPU and memory, and the stations' CPU with and without it.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli AND TARGET stb_http_test_client
   AND TARGET stb_records_db)
    add_executable(bench_line bench_line.cpp)
    target_link_libraries(bench_line PRIVATE stb_emulator_harness stb_test_support
                                             stb_http_test_client)
    target_compile_definitions(bench_line PRIVATE STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(bench_line stb-update-cli stb-emulator)
endif()
