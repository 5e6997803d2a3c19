# A single run whose box goes away in each phase, or stops reading, against the box emulator.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli)
    add_executable(test_lost_line test_lost_line.cpp)
    target_link_libraries(test_lost_line PRIVATE stb_emulator_harness stb_test_support
                                                 stb_header_libraries GTest::gtest_main)
    target_compile_definitions(test_lost_line PRIVATE STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(test_lost_line stb-update-cli stb-emulator)
    gtest_discover_tests(test_lost_line DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
