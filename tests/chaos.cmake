# A hostile line: single runs and stations against emulators whose boxes damage their side of
# the line at random (sizes: see the test's head; scripts/soak.sh runs the full ones).
if(TARGET stb_emulator_harness AND TARGET stb-update-cli)
    add_executable(test_chaos test_chaos.cpp support/proc_usage.cpp
                              ${CMAKE_SOURCE_DIR}/tools/stb-emulator/chaos.cpp)
    target_include_directories(test_chaos PRIVATE ${CMAKE_SOURCE_DIR}/tools/stb-emulator)
    target_link_libraries(test_chaos PRIVATE stb_emulator_harness stb_test_support
                                             stb_header_libraries GTest::gtest_main)
    target_compile_definitions(test_chaos PRIVATE STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(test_chaos stb-update-cli stb-emulator)
    gtest_discover_tests(test_chaos DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 1200 LABELS long)
endif()
