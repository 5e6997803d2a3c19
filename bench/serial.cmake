# Read time-outs of CSerialPort, measured on a pseudo-terminal (Linux).
if(NOT WIN32)
    add_executable(bench_serial_timing bench_serial_timing.cpp
                   ${CMAKE_SOURCE_DIR}/tests/support/pty_pair.cpp)
    target_include_directories(bench_serial_timing PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
    target_link_libraries(bench_serial_timing PRIVATE stb_system afx_console util)
endif()
