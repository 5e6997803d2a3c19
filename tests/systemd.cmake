# The shipped systemd unit as the build configures it (packaging/packaging.cmake): systemd's own
# rating of its sandbox must stay at 2.0 or better.
if(NOT WIN32)
    add_test(NAME systemd_unit_security
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/systemd/check_unit_security.sh
                     ${CMAKE_BINARY_DIR}/generated/stb-update-station.service 2.0)
endif()
