# The station's HTTP service under load: 32 channels at the line rate with event-stream watchers
# and a polling client, against one channel alone.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli AND TARGET stb_service AND
   TARGET stb_http_test_client)
    stb_cli_bench(bench_service stb_service stb_header_libraries stb_http_test_client
                                stb_bench_support)
endif()
