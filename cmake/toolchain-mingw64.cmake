# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix threading flavour, whose
# C++ runtime has std::thread and std::mutex). Executables link the runtime statically, so no
# mingw DLL has to travel with them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(STB_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${STB_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${STB_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${STB_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${STB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and tools built here run under Wine on the build machine.
find_program(STB_WINE wine)
if(STB_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${STB_WINE})
endif()
