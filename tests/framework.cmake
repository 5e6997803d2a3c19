# The framework layer on its own: the deadline helper, per-thread main windows and the console
# backend's headless windows.
stb_console_test(test_framework test_framework.cpp)
