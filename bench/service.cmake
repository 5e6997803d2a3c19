# The station's HTTP service under load: 32 channels at the line rate with event-stream watchers
# and a polling client, against one channel alone.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli AND TARGET stb_service AND
   TARGET stb_http_test_client)
    add_executable(bench_service bench_service.cpp)
    target_link_libraries(bench_service PRIVATE stb_emulator_harness stb_test_support stb_service
                                                stb_header_libraries stb_http_test_client
                                                stb_bench_support)
    target_compile_definitions(bench_service PRIVATE STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(bench_service stb-update-cli stb-emulator)
endif()
