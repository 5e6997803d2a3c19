# The station: eight channels at the line rate against one channel alone.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli)
    add_executable(bench_station bench_station.cpp)
    target_link_libraries(bench_station PRIVATE stb_emulator_harness stb_test_support
                                                stb_bench_support)
    target_compile_definitions(bench_station PRIVATE STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(bench_station stb-update-cli stb-emulator)
endif()
