# The records uploader's rate into a private PostgreSQL server.
if(TARGET stb_records_db AND TARGET stb_pg_server)
    add_executable(bench_records_db bench_records_db.cpp)
    target_link_libraries(bench_records_db PRIVATE stb_records_db stb_pg_server stb_test_support)
endif()
