# The .rc of the Windows program against the dialog, string and icon tables of the other backends.
if(NOT WIN32 AND TARGET stb_dialog_layout)
    add_executable(test_layout test_layout.cpp ${CMAKE_SOURCE_DIR}/app/app_strings.cpp
                               ${CMAKE_SOURCE_DIR}/app/app_icons.cpp)
    target_link_libraries(test_layout PRIVATE stb_dialog_layout GTest::gtest_main)
    target_compile_definitions(test_layout PRIVATE
        STB_RC_PATH="${CMAKE_SOURCE_DIR}/app/stb_update.rc")
    gtest_discover_tests(test_layout DISCOVERY_TIMEOUT 60)
endif()
