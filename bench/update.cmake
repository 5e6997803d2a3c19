# Whole updates against the emulator: stream time against line time, CPU share, peak memory.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli)
    stb_cli_bench(bench_update stb_bench_support)
endif()
