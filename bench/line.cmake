# The line: a line of stations (10 x 8 channels by default) on box emulators, followed by the
# line service; its CPU and memory, and the stations' CPU with and without it.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli AND TARGET stb_http_test_client
   AND TARGET stb_records_db)
    stb_cli_bench(bench_line stb_http_test_client)
endif()
