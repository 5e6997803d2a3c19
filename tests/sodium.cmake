# libsodium as the programs link it (Debian's library; in the Windows build the one compiled from
# Debian's source package, run under Wine).
add_executable(test_sodium test_sodium.cpp)
target_link_libraries(test_sodium PRIVATE stb_sodium GTest::gtest_main)
stb_add_gtest(test_sodium)
