# The station with the records uploader against a slow database, against no database at all.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli AND TARGET stb_pg_server)
    stb_cli_bench(bench_station_db stb_records_db stb_pg_server stb_bench_support)
endif()
