# The update run against the box emulator over pseudo-terminals.
if(TARGET stb_emulator_harness)
    stb_console_test(test_update test_update.cpp)
    target_link_libraries(test_update PRIVATE stb_emulator_harness)
endif()
