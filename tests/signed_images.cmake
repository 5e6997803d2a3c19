# Signed update files (minisign): the check itself, table-driven on keys and signatures of the
# real minisign, and the console front end refusing or flashing against the box emulator.
if(NOT WIN32 AND TARGET stb_signing)
    add_executable(test_image_trust test_image_trust.cpp)
    target_link_libraries(test_image_trust PRIVATE stb_station_core stb_system afx_console
                                                   stb_test_support GTest::gtest_main)
    stb_add_gtest(test_image_trust)
endif()

if(NOT WIN32 AND TARGET stb_signing AND TARGET stb_emulator_harness AND TARGET stb-update-cli)
    add_executable(test_signed_images test_signed_images.cpp)
    target_link_libraries(test_signed_images PRIVATE stb_emulator_harness stb_test_support
                                                     stb_header_libraries GTest::gtest_main)
    target_compile_definitions(test_signed_images PRIVATE
                               STB_CLI_PATH="$<TARGET_FILE:stb-update-cli>")
    add_dependencies(test_signed_images stb-update-cli)
    gtest_discover_tests(test_signed_images DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
endif()
