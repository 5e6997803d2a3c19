# The line page: its configuration, its rules for requests, and stations that answer garbage,
# nothing or not at all, over real HTTP on 127.0.0.1; then the page itself in headless Chromium
# with three real stations and a real PostgreSQL.
# (stb_pg_server, for its free ports, is made by records_db.cmake under the same conditions.)
if(TARGET stb_records_db AND TARGET stb_emulator_harness AND TARGET stb-update-cli
   AND TARGET stb_http_test_client AND NOT CMAKE_CROSSCOMPILING)
    add_executable(test_line test_line.cpp)
    target_link_libraries(test_line PRIVATE stb_line stb_pg_server stb_http_test_client
                                            GTest::gtest_main)
    target_compile_definitions(test_line PRIVATE STB_README="${CMAKE_SOURCE_DIR}/README.md")
    stb_add_gtest(test_line)
endif()

find_program(STB_LINE_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(STB_LINE_PYTHON AND TARGET stb_records_db AND TARGET stb-update-cli AND TARGET stb-emulator
   AND NOT WIN32)
    add_test(NAME line_page
             COMMAND ${STB_LINE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/web/test_line_page.py
                     --cli $<TARGET_FILE:stb-update-cli> --emulator $<TARGET_FILE:stb-emulator>
                     --readme ${CMAKE_SOURCE_DIR}/README.md)
    set_tests_properties(line_page PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 LABELS "web;long")
endif()
