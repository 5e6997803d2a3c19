# Records: SHA-256, the chain that makes changed records show, the torn line mended, and the
# console front end's --verify-records and --report, against files written by a real station.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli)
    add_executable(test_records test_records.cpp support/record_fixture.cpp
                                support/measured_run.cpp)
    target_link_libraries(test_records PRIVATE stb_station_core stb_system afx_console
                                               stb_emulator_harness stb_test_support
                                               stb_header_libraries GTest::gtest_main)
    target_compile_definitions(test_records PRIVATE STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(test_records stb-update-cli stb-emulator)
    gtest_discover_tests(test_records DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
# Signed records: a table of what a careful editor does to them, heads, clean files of many
# records and of the earlier release, and a real station's key and records.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli AND TARGET stb_signing)
    add_executable(test_signed_records test_signed_records.cpp)
    target_link_libraries(test_signed_records PRIVATE stb_station_core stb_signing stb_system
                                                      afx_console stb_emulator_harness
                                                      stb_test_support stb_header_libraries
                                                      GTest::gtest_main)
    target_compile_definitions(test_signed_records PRIVATE
                               STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(test_signed_records stb-update-cli stb-emulator)
    gtest_discover_tests(test_signed_records DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
# The records' field and phase tables against the writer, the API's description and CSV, the
# database row and the SQL schema.
add_executable(test_record_fields test_record_fields.cpp)
target_link_libraries(test_record_fields PRIVATE stb_service stb_station_core stb_system
                                                 afx_console stb_header_libraries
                                                 GTest::gtest_main)
target_compile_definitions(test_record_fields PRIVATE
                           STB_MIGRATIONS_DIR="${CMAKE_SOURCE_DIR}/packaging/records_db")
if(TARGET stb_records_db)
    target_link_libraries(test_record_fields PRIVATE stb_records_db)
    target_compile_definitions(test_record_fields PRIVATE STB_HAVE_RECORDS_DB=1)
endif()
gtest_discover_tests(test_record_fields DISCOVERY_TIMEOUT 60)
