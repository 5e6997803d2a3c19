# The web page: its files as the program serves them, and the page itself in headless Chromium
# against the console station with box emulators. Native builds only: both read the source tree.
if(TARGET stb_web_assets AND NOT CMAKE_CROSSCOMPILING)
    add_executable(test_web_assets test_web_assets.cpp)
    target_link_libraries(test_web_assets PRIVATE stb_web_assets stb_records GTest::gtest_main)
    target_compile_definitions(test_web_assets PRIVATE
        STB_WEB_DIR="${CMAKE_SOURCE_DIR}/service/web" STB_CHARTJS="${STB_CHARTJS}")
    stb_add_gtest(test_web_assets)
endif()

# The system's Python, whose packages python3-selenium belongs to (not one a user put first in
# PATH). The test skips itself (exit 77) where Chromium, its driver or Selenium is missing.
find_program(STB_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(STB_SYSTEM_PYTHON AND TARGET stb-update-cli AND TARGET stb-emulator AND NOT WIN32)
    add_test(NAME web_page
             COMMAND ${STB_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/web/test_page.py
                     --cli $<TARGET_FILE:stb-update-cli> --emulator $<TARGET_FILE:stb-emulator>)
    # A long end-to-end run: once, in the plain build (the browser's timing is not a sanitizer's).
    set_tests_properties(web_page PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 LABELS "web;long")
endif()
