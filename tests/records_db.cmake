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
