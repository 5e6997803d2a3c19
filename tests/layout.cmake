# The .rc of the Windows program against the dialog, string and icon tables of the other backends.
if(NOT WIN32 AND TARGET stb_dialog_layout)
    add_executable(test_layout test_layout.cpp ${CMAKE_SOURCE_DIR}/res/string_table.cpp
                               ${CMAKE_SOURCE_DIR}/res/icon_table.cpp)
    target_link_libraries(test_layout PRIVATE stb_dialog_layout GTest::gtest_main)
    target_compile_definitions(test_layout PRIVATE
        STB_RC_PATH="${CMAKE_SOURCE_DIR}/res/stb_update.rc")
    gtest_discover_tests(test_layout DISCOVERY_TIMEOUT 60)
endif()
