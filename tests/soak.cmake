# The long shift: a station serving a long series of boxes in one process (sizes: see the test's
# head; scripts/soak.sh runs the full ones).
if(TARGET stb_emulator_harness AND TARGET stb-update-cli)
    add_executable(test_soak test_soak.cpp support/proc_usage.cpp)
    target_link_libraries(test_soak PRIVATE stb_emulator_harness stb_test_support
                                            stb_header_libraries GTest::gtest_main)
    target_compile_definitions(test_soak PRIVATE STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(test_soak stb-update-cli stb-emulator)
    gtest_discover_tests(test_soak DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 3600 LABELS long)
endif()

# The Qt dialog's long shift: update after update in one window.
if(TARGET stb-update AND TARGET afx_qt AND TARGET stb_emulator_harness)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    add_executable(soak_dialog_qt soak_dialog_qt.cpp support/proc_usage.cpp
                                  ${CMAKE_SOURCE_DIR}/app/update_app.cpp)
    target_link_libraries(soak_dialog_qt PRIVATE stb_system stb_dialog_layout
        stb_app_resources_qt stb_program_info afx_qt stb_test_support stb_emulator_harness
        stb_qt_test_main GTest::gtest Qt6::Test)
    add_dependencies(soak_dialog_qt stb-emulator)
    gtest_discover_tests(soak_dialog_qt DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 3600 LABELS long ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endif()
