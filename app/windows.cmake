# The Windows dialog program stb-update.exe (GUI subsystem) over the Win32 backend, its resources,
# the station window stb-update-station.exe, and the package: a zip of the three executables.
enable_language(RC)
set(STB_RES_DIR ${CMAKE_SOURCE_DIR}/res)
set(STB_RESOURCES ${STB_RES_DIR}/stb_update.rc)
set_source_files_properties(${STB_RESOURCES} PROPERTIES
    OBJECT_DEPENDS "${STB_RES_DIR}/resource.h;${STB_RES_DIR}/stb_update.ico;${STB_RES_DIR}/stb_update.manifest")

add_executable(stb-update WIN32 update_app.cpp ${STB_RESOURCES})
target_link_libraries(stb-update PRIVATE stb_system stb_program_info afx_win32 afx_win32_main)
target_include_directories(stb-update PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_options(stb-update PRIVATE -mwindows)

# The station window stb-update-station.exe, from the same templates.
add_executable(stb-update-station WIN32 ${CMAKE_SOURCE_DIR}/station/station_app.cpp
                                        ${CMAKE_SOURCE_DIR}/station/station_dlg.cpp
                                        ${CMAKE_SOURCE_DIR}/station/station_rows.cpp
                                        ${CMAKE_SOURCE_DIR}/station/station_settings.cpp
                                        ${CMAKE_SOURCE_DIR}/station/station_arguments.cpp
                                        ${STB_RESOURCES})
target_include_directories(stb-update-station PRIVATE ${CMAKE_SOURCE_DIR}/station
                                                      ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(stb-update-station PRIVATE stb_station_host stb_station_core stb_service
                                                 stb_system
                                                 stb_program_info
                                                 afx_win32 afx_win32_main advapi32
                                                 ${STB_STATION_UPLOAD_OBJECTS})
target_link_options(stb-update-station PRIVATE -mwindows)

# The console front end carries the same resources: its string table and icon.
target_sources(stb-update-cli PRIVATE ${STB_RESOURCES})
target_include_directories(stb-update-cli PRIVATE ${STB_RES_DIR})

# The package: the three executables, statically linked, side by side in one zip.
find_program(STB_ZIP zip)
if(STB_ZIP)
    set(STB_PACKAGE ${CMAKE_BINARY_DIR}/stb-update-${PROJECT_VERSION}-win64.zip)
    add_custom_command(OUTPUT ${STB_PACKAGE}
        COMMAND ${CMAKE_COMMAND} -E rm -f ${STB_PACKAGE}
        COMMAND ${STB_ZIP} -j -q ${STB_PACKAGE} $<TARGET_FILE:stb-update> $<TARGET_FILE:stb-update-cli>
                $<TARGET_FILE:stb-update-station>
        DEPENDS stb-update stb-update-cli stb-update-station
        COMMENT "Packing stb-update.exe, stb-update-cli.exe and stb-update-station.exe")
    add_custom_target(package-win ALL DEPENDS ${STB_PACKAGE})
endif()
