# CSerialPort on pseudo-terminals (Linux).
if(NOT WIN32)
    stb_console_test(test_serial test_serial.cpp support/pty_pair.cpp)
    target_include_directories(test_serial PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
    target_link_libraries(test_serial PRIVATE util)
endif()
# Ports that other programs hold or this user may not open (Linux).
if(NOT WIN32)
    stb_console_test(test_port_claim test_port_claim.cpp support/pty_pair.cpp)
    target_include_directories(test_port_claim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support
                                                       ${CMAKE_SOURCE_DIR}/serial)
    target_link_libraries(test_port_claim PRIVATE util)
endif()
