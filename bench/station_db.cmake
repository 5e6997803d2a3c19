# The station with the records uploader against a slow database, against no database at all.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli AND TARGET stb_pg_server)
    add_executable(bench_station_db bench_station_db.cpp)
    target_link_libraries(bench_station_db PRIVATE stb_emulator_harness stb_records_db
                                                   stb_pg_server stb_test_support
                                                   stb_bench_support)
    target_compile_definitions(bench_station_db PRIVATE
                               STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(bench_station_db stb-update-cli stb-emulator)
endif()
