# Record files at scale: --report and --verify-records on 100,000 and 1,000,000 records.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli)
    add_executable(bench_records bench_records.cpp
                                 ${CMAKE_SOURCE_DIR}/tests/support/record_fixture.cpp
                                 ${CMAKE_SOURCE_DIR}/tests/support/measured_run.cpp)
    target_link_libraries(bench_records PRIVATE stb_station_core stb_system afx_console
                                                stb_test_support)
    target_compile_definitions(bench_records PRIVATE STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(bench_records stb-update-cli)
endif()
# Signed records: signing and the head per record at the station, and --verify-records with keys
# and heads on a million signed records.
if(TARGET stb-update-cli AND TARGET stb_signing)
    add_executable(bench_signed_records bench_signed_records.cpp
                                        ${CMAKE_SOURCE_DIR}/tests/support/signed_record_fixture.cpp
                                        ${CMAKE_SOURCE_DIR}/tests/support/measured_run.cpp)
    target_link_libraries(bench_signed_records PRIVATE stb_service stb_station_core stb_signing
                                                       stb_system afx_console stb_test_support)
    target_compile_definitions(bench_signed_records PRIVATE
                               STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(bench_signed_records stb-update-cli)
endif()
