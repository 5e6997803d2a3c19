# stb-update on Linux: the dialog on the Qt 6 Widgets backend.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_executable(stb-update update_app.cpp)
target_link_libraries(stb-update PRIVATE stb_system stb_dialog_layout stb_app_resources_qt
                                         stb_program_info afx_qt_main afx_qt)

# The station window: stb-update-station on the same backend, with the console station's
# channel engine.
add_library(stb_station_window OBJECT ${CMAKE_SOURCE_DIR}/station/station_dlg.cpp
                                      ${CMAKE_SOURCE_DIR}/station/station_rows.cpp
                                      ${CMAKE_SOURCE_DIR}/station/station_settings.cpp
                                      ${CMAKE_SOURCE_DIR}/station/station_arguments.cpp)
target_include_directories(stb_station_window PUBLIC ${CMAKE_SOURCE_DIR}/station)
target_link_libraries(stb_station_window PUBLIC stb_station_host stb_station_core stb_system
                                                afx_core stb_station_upload stb_service)

add_executable(stb-update-station ${CMAKE_SOURCE_DIR}/station/station_app.cpp)
target_link_libraries(stb-update-station PRIVATE stb_station_window stb_station_core
    stb_system stb_dialog_layout stb_app_resources_qt stb_program_info afx_qt_main afx_qt
    ${STB_STATION_UPLOAD_OBJECTS})
