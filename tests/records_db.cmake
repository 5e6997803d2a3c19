# The records database against a private PostgreSQL server, the console front end and box
# emulators.
if(TARGET stb_records_db AND TARGET stb_emulator_harness AND TARGET stb-update-cli)
    add_library(stb_pg_server STATIC support/pg_server.cpp)
    target_include_directories(stb_pg_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
    target_link_libraries(stb_pg_server PUBLIC stb_test_support PkgConfig::LIBPQ)

    add_executable(test_records_db test_records_db.cpp)
    target_link_libraries(test_records_db PRIVATE stb_records_db stb_pg_server
                                                  stb_emulator_harness stb_test_support
                                                  GTest::gtest_main)
    target_compile_definitions(test_records_db PRIVATE
                               STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(test_records_db stb-update-cli stb-emulator)
    gtest_discover_tests(test_records_db DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()

# A line of three stations watched by the real Prometheus, their records in a PostgreSQL server.
if(TARGET stb_pg_server AND TARGET stb_http_test_client AND TARGET stb-update-cli)
    add_executable(test_line_prometheus test_line_prometheus.cpp)
    target_link_libraries(test_line_prometheus PRIVATE stb_pg_server stb_emulator_harness
                                                       stb_test_support stb_header_libraries
                                                       stb_http_test_client GTest::gtest_main)
    target_compile_definitions(test_line_prometheus PRIVATE
        STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>"
        STB_PROMETHEUS_DIR="${CMAKE_SOURCE_DIR}/packaging/prometheus")
    add_dependencies(test_line_prometheus stb-update-cli stb-emulator)
    # A long run: once, in the plain build.
    gtest_discover_tests(test_line_prometheus DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 LABELS long)
endif()
