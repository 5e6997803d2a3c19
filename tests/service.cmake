# The station's HTTP service end to end: a real HTTP client against stb-update-cli --listen with
# box emulators; live answers checked against the OpenAPI document with python3-jsonschema, and
# the metrics with promtool.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli AND TARGET stb_http_test_client)
    add_executable(test_service test_service.cpp support/pty_pair.cpp)
    # The metrics face alone is tested too: the core below it needs a window backend.
    target_link_libraries(test_service PRIVATE stb_emulator_harness stb_test_support stb_service
                                               stb_system afx_console stb_header_libraries
                                               stb_http_test_client GTest::gtest_main)
    target_compile_definitions(test_service PRIVATE
        STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>"
        STB_OPENAPI_CHECK="${CMAKE_CURRENT_SOURCE_DIR}/service/check_openapi.py"
        STB_PROMETHEUS_RULES="${CMAKE_SOURCE_DIR}/packaging/prometheus/stb-update.rules.yml")
    add_dependencies(test_service stb-update-cli)
    gtest_discover_tests(test_service DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 240)

    # The same station attacked: raw sockets, a slow crowd, the state folder, openssl's client.
    add_executable(test_service_attacks test_service_attacks.cpp)
    target_link_libraries(test_service_attacks PRIVATE stb_emulator_harness stb_test_support
                                                       stb_header_libraries stb_http_test_client
                                                       GTest::gtest_main)
    target_compile_definitions(test_service_attacks PRIVATE
        STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(test_service_attacks stb-update-cli stb-emulator)
    gtest_discover_tests(test_service_attacks DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()

# The record file's index against a full read of the same file, as the file grows and changes.
if(TARGET stb_service)
    add_executable(test_record_index test_record_index.cpp)
    target_link_libraries(test_record_index PRIVATE stb_service stb_system afx_console
                                                    stb_test_support GTest::gtest_main)
    stb_add_gtest(test_record_index)
endif()
