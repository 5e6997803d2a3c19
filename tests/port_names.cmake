# Port names, the port list's texts and parsing, the reason lines: on every OS (Windows under Wine).
stb_console_test(test_port_names test_port_names.cpp)
# What a port name reaches on Linux: links, the COMn mapping, the by-id folder.
if(NOT WIN32)
    stb_console_test(test_port_device test_port_device.cpp)
endif()
