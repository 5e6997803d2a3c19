# Port discovery on Linux against umockdev's mocked sysfs and udev database: the test runs under
# umockdev-wrapper, which redirects libudev to the test bed.
if(NOT WIN32)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
    find_program(STB_UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)
    stb_console_test(test_port_list_linux test_port_list_linux.cpp)
    target_link_libraries(test_port_list_linux PRIVATE PkgConfig::UMOCKDEV)
    set_target_properties(test_port_list_linux PROPERTIES
        CROSSCOMPILING_EMULATOR ${STB_UMOCKDEV_WRAPPER})
endif()
