# The console front end's station mode end to end, against several box emulators.
if(TARGET stb_emulator_harness AND TARGET stb-update-cli)
    add_executable(test_station test_station.cpp)
    target_link_libraries(test_station PRIVATE stb_emulator_harness stb_test_support
                                               stb_header_libraries GTest::gtest_main)
    target_compile_definitions(test_station PRIVATE STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(test_station stb-update-cli)
    gtest_discover_tests(test_station DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
endif()

# The station core in-process: its verbs, its events and its ends, against box emulators.
if(TARGET stb_emulator_harness)
    add_executable(test_station_core test_station_core.cpp)
    target_link_libraries(test_station_core PRIVATE stb_station_core stb_system afx_console
                                                    stb_emulator_harness stb_test_support
                                                    GTest::gtest_main)
    gtest_discover_tests(test_station_core DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
endif()

# Slots, unit serials and the operator in the station core, against box emulators.
if(TARGET stb_emulator_harness)
    add_executable(test_station_slots test_station_slots.cpp support/pty_pair.cpp)
    target_link_libraries(test_station_slots PRIVATE stb_station_core stb_system afx_console
                                                     stb_emulator_harness stb_test_support
                                                     GTest::gtest_main)
    gtest_discover_tests(test_station_slots DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
endif()
