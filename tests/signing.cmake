# Keys in minisign's format, read from files the real minisign made.
if(NOT WIN32)
    add_executable(test_public_key test_public_key.cpp)
    target_link_libraries(test_public_key PRIVATE stb_signing stb_test_support GTest::gtest_main)
    stb_add_gtest(test_public_key)
endif()
