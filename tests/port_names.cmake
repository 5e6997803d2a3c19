# Port names, the port list's texts and parsing, the reason lines: on every OS (Windows under Wine).
stb_console_test(test_port_names test_port_names.cpp)
