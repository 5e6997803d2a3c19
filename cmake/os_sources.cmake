# The OS files of a room, named by their suffix: _posix for every POSIX system (Linux included),
# _linux for Linux alone (udev, /proc, /sys), _win32 for Windows. (_none names a feature left out
# of a build, chosen by that feature's switch, not here.) Each room lists its OS files in one
# call; the files for the system being built land in <out_var>:
#   stb_os_sources(<out_var> POSIX file... LINUX file... WIN32 file...)
function(stb_os_sources out_var)
    cmake_parse_arguments(PARSE_ARGV 1 OS "" "" "POSIX;LINUX;WIN32")
    if(WIN32)
        set(chosen ${OS_WIN32})
    else()
        set(chosen ${OS_POSIX})
        if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
            list(APPEND chosen ${OS_LINUX})
        endif()
    endif()
    set(${out_var} ${chosen} PARENT_SCOPE)
endfunction()
