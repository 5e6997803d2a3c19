# The station: eight channels at the line rate against one channel alone.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli)
    stb_cli_bench(bench_station stb_bench_support)
endif()
