# The Linux dialog with real Qt widgets on the offscreen platform.
if(TARGET stb-update AND TARGET afx_qt)
    find_package(Qt6 REQUIRED COMPONENTS Test Widgets)
    # One main for the tests with real widgets.
    add_library(stb_qt_test_main OBJECT support/qt_test_main.cpp)
    target_link_libraries(stb_qt_test_main PUBLIC GTest::gtest Qt6::Widgets)
    add_executable(test_dialog_qt test_dialog_qt.cpp ${CMAKE_SOURCE_DIR}/app/update_app.cpp)
    target_link_libraries(test_dialog_qt PRIVATE stb_system stb_dialog_layout
        stb_app_resources_qt stb_program_info afx_qt stb_test_support stb_qt_test_main GTest::gtest
        Qt6::Test)
    # The whole run against the box emulator, where this build has it.
    if(TARGET stb_emulator_harness)
        target_link_libraries(test_dialog_qt PRIVATE stb_emulator_harness)
        target_compile_definitions(test_dialog_qt PRIVATE STB_TEST_WITH_EMULATOR)
    endif()
    # The program itself, for what it does without a display.
    target_compile_definitions(test_dialog_qt PRIVATE STB_UPDATE_PATH="$<TARGET_FILE:stb-update>")
    add_dependencies(test_dialog_qt stb-update)
    # Pictures of the main window and the About box, kept as test artefacts.
    target_compile_definitions(test_dialog_qt PRIVATE
        STB_SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}/screenshots")
    gtest_discover_tests(test_dialog_qt DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endif()

# The station window with real Qt widgets against box emulators.
if(TARGET stb-update-station AND TARGET stb_emulator_harness AND TARGET stb_http_test_client)
    add_executable(test_station_window test_station_window.cpp support/pty_pair.cpp)
    target_link_libraries(test_station_window PRIVATE stb_station_window stb_station_core
        stb_system stb_dialog_layout stb_app_resources_qt afx_qt stb_emulator_harness
        stb_test_support stb_header_libraries stb_http_test_client stb_qt_test_main GTest::gtest Qt6::Test
        ${STB_STATION_UPLOAD_OBJECTS})
    target_compile_definitions(test_station_window PRIVATE
        STB_SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}/screenshots")
    gtest_discover_tests(test_station_window DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endif()

# --help and --version of the Linux windowed programs, run as children.
if(TARGET stb-update AND TARGET stb-update-station AND TARGET afx_qt)
    add_executable(test_gui_programs test_gui_programs.cpp)
    target_link_libraries(test_gui_programs PRIVATE stb_version stb_test_support GTest::gtest_main)
    target_compile_definitions(test_gui_programs PRIVATE
        STB_UPDATE_PATH="$<TARGET_FILE:stb-update>"
        STB_STATION_PATH="$<TARGET_FILE:stb-update-station>")
    add_dependencies(test_gui_programs stb-update stb-update-station)
    gtest_discover_tests(test_gui_programs DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 180 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endif()
