# The console front end end to end, against the box emulator.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli)
    add_executable(test_cli test_cli.cpp)
    target_link_libraries(test_cli PRIVATE stb_emulator_harness stb_test_support stb_header_libraries
                                           GTest::gtest_main stb_version)
    target_compile_definitions(test_cli PRIVATE STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(test_cli stb-update-cli)
    gtest_discover_tests(test_cli DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()
