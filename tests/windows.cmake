# Windows only: the GUI test driver, a Win32 program that drives stb-update.exe from outside. It
# needs a display and the box emulator, so scripts/test_windows.sh runs it, not ctest.
if(WIN32)
    add_executable(test_gui_win32 windows/test_gui_win32.cpp)
    target_link_libraries(test_gui_win32 PRIVATE stb_dialog_layout GTest::gtest_main)
    target_include_directories(test_gui_win32 PRIVATE ${CMAKE_SOURCE_DIR}/app)
endif()
