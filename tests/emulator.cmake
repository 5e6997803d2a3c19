# The box emulator's own behaviour, with the test playing the PC.
if(TARGET stb_emulator_harness)
    add_executable(test_emulator test_emulator.cpp)
    target_link_libraries(test_emulator PRIVATE stb_emulator_harness stb_test_support
                                                GTest::gtest_main stb_version)
    gtest_discover_tests(test_emulator DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()
