# Windows only: the GUI test driver, a Win32 program that drives stb-update.exe from outside. It
# needs a display and the box emulator, so tests/windows/run.sh runs it, not ctest.
if(WIN32)
    # The Windows layer in-process, with the program's resources; its window tests need a display
    # and skip themselves without one.
    add_executable(test_win32 windows/test_win32.cpp ${CMAKE_SOURCE_DIR}/res/stb_update.rc)
    target_link_libraries(test_win32 PRIVATE stb_system afx_win32 GTest::gtest_main)
    target_include_directories(test_win32 PRIVATE ${CMAKE_SOURCE_DIR}/framework/win32
                                                  ${CMAKE_SOURCE_DIR}/res)
    stb_add_gtest(test_win32)

    add_executable(test_gui_win32 windows/test_gui_win32.cpp)
    target_link_libraries(test_gui_win32 PRIVATE stb_dialog_layout GTest::gtest_main)
    target_include_directories(test_gui_win32 PRIVATE ${CMAKE_SOURCE_DIR}/res)
endif()
