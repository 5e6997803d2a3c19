# Whole updates against the emulator: stream time against line time, CPU share, peak memory.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli)
    add_executable(bench_update bench_update.cpp)
    target_link_libraries(bench_update PRIVATE stb_emulator_harness stb_test_support
                                               stb_bench_support)
    target_compile_definitions(bench_update PRIVATE STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(bench_update stb-update-cli stb-emulator)
endif()
