# Port discovery on Linux against umockdev's mocked sysfs and udev database: the test runs with
# umockdev's preload library (as umockdev-wrapper runs it), which redirects libudev to the test
# bed. Under AddressSanitizer that library comes ahead of the sanitizer's runtime, which the
# sanitizer would refuse at start; its check of the order is turned off for these tests alone.
if(NOT WIN32)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
    add_executable(test_port_list_linux test_port_list_linux.cpp)
    target_link_libraries(test_port_list_linux PRIVATE stb_system afx_console PkgConfig::UMOCKDEV
                                                       GTest::gtest_main)
    target_include_directories(test_port_list_linux PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
    gtest_discover_tests(test_port_list_linux DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
        ENVIRONMENT "LD_PRELOAD=libumockdev-preload.so.0;ASAN_OPTIONS=verify_asan_link_order=0")
endif()
# The dialog's port list on the console backend, with an update through an added row.
if(TARGET stb_emulator_harness)
    stb_console_test(test_dialog_ports test_dialog_ports.cpp)
    target_link_libraries(test_dialog_ports PRIVATE stb_emulator_harness)
endif()
# The console front end's port list against a umockdev test bed, and its reason lines.
if(TARGET test_cli)
    target_sources(test_cli PRIVATE test_cli_ports.cpp)
    target_link_libraries(test_cli PRIVATE PkgConfig::UMOCKDEV)
endif()
