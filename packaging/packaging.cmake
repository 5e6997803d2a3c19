# Installation and packages. Included by the top-level CMakeLists.txt once every program is
# defined. The table of programs below drives the install rules, the desktop entries, the icons,
# the AppStream metainfo, the manual pages, the Windows file properties and the Start-menu
# shortcuts: a new program is one more stb_program() line.

set(STB_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(STB_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# Names a packager may want to set. The reverse-DNS prefix names the desktop entries and the
# AppStream components (desktop ID = prefix + "." + program name with "_" for "-").
set(STB_APP_ID_PREFIX "org.example"
    CACHE STRING "Reverse-DNS prefix of the desktop and AppStream IDs")
set(STB_PACKAGE_MAINTAINER "stb-update developers <stb-update@example.org>"
    CACHE STRING "Maintainer of the packages: Name <address>")
set(STB_PACKAGE_VENDOR "stb-update developers" CACHE STRING "Publisher shown by the installers")

# What configuring reads from these two files is read again when they change.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${STB_PACKAGING_DIR}/changelog ${CMAKE_SOURCE_DIR}/res/stb_update.ico)

# The release this build is: the first entry of the changelog names the project's version and
# gives its date, which the metainfo and the manual pages carry.
file(STRINGS ${STB_PACKAGING_DIR}/changelog STB_CHANGELOG_FIRST LIMIT_COUNT 1)
string(REGEX MATCH "^stb-update \\(([^)]+)\\)" _ "${STB_CHANGELOG_FIRST}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/changelog begins with version '${CMAKE_MATCH_1}' but the project "
                        "is ${PROJECT_VERSION}: add a changelog entry for ${PROJECT_VERSION}")
endif()
file(STRINGS ${STB_PACKAGING_DIR}/changelog STB_CHANGELOG_TRAILER REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX MATCH "([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9])" _ "${STB_CHANGELOG_TRAILER}")
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND _months "${CMAKE_MATCH_2}" _month)
if(_month LESS 0)
    message(FATAL_ERROR "packaging/changelog: no date in the first entry's trailer line")
endif()
math(EXPR _month "${_month} + 1")
string(LENGTH "${CMAKE_MATCH_1}" _len)
set(_day "${CMAKE_MATCH_1}")
if(_len EQUAL 1)
    set(_day "0${_day}")
endif()
if(_month LESS 10)
    set(_month "0${_month}")
endif()
set(STB_RELEASE_DATE "${CMAKE_MATCH_3}-${_month}-${_day}")
set(STB_COPYRIGHT_YEARS "${CMAKE_MATCH_3}")

# The icon sizes the application's icon holds (32 for 32x32; 0 in the file means 256).
file(READ ${CMAKE_SOURCE_DIR}/res/stb_update.ico _ico HEX LIMIT 4086) # 255 entries at most
string(SUBSTRING "${_ico}" 8 2 _count)
math(EXPR _count "0x${_count}")
set(STB_ICON_SIZES "")
if(_count GREATER 0)
    math(EXPR _last "${_count} - 1")
    foreach(i RANGE ${_last})
        math(EXPR _at "(6 + 16 * ${i}) * 2")
        string(SUBSTRING "${_ico}" ${_at} 2 _width)
        math(EXPR _width "0x${_width}")
        if(_width EQUAL 0)
            set(_width 256)
        endif()
        list(APPEND STB_ICON_SIZES ${_width})
    endforeach()
    list(REMOVE_DUPLICATES STB_ICON_SIZES)
endif()

# stb_program(NAME KIND TITLE SUMMARY [DESCRIPTION text])
#   KIND     WINDOWED (desktop entry, icon, metainfo, Start-menu shortcut), CONSOLE or TOOL
#   TITLE    the menu entry's and the file properties' name
#   SUMMARY  one line: the desktop entry's comment, the metainfo summary, the file description
# A program that this build does not make is skipped. Its manual page packaging/man/NAME.1.in is
# installed with it.
set(STB_WINDOWED_PROGRAMS "")
function(stb_program name kind title summary)
    cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
    if(NOT TARGET ${name})
        return()
    endif()
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    set(STB_PROGRAM_NAME ${name})
    set(STB_PROGRAM_TITLE "${title}")
    set(STB_PROGRAM_SUMMARY "${summary}")
    set(STB_PROGRAM_DESCRIPTION "${ARG_DESCRIPTION}")
    string(REPLACE "-" "_" _id_name ${name})
    set(STB_PROGRAM_ID "${STB_APP_ID_PREFIX}.${_id_name}")

    if(WIN32)
        # File properties: product and file version, description.
        set(_rc ${STB_GENERATED_DIR}/${name}_version.rc)
        configure_file(${STB_PACKAGING_DIR}/version_info.rc.in ${_rc} @ONLY)
        target_sources(${name} PRIVATE ${_rc})
        if(kind STREQUAL "WINDOWED")
            set_property(GLOBAL APPEND PROPERTY STB_START_MENU_ENTRIES ${name} "${title}")
        endif()
        return()
    endif()

    if(kind STREQUAL "WINDOWED")
        set(_desktop ${STB_GENERATED_DIR}/${STB_PROGRAM_ID}.desktop)
        configure_file(${STB_PACKAGING_DIR}/program.desktop.in ${_desktop} @ONLY)
        install(FILES ${_desktop} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
        set(_metainfo ${STB_GENERATED_DIR}/${STB_PROGRAM_ID}.metainfo.xml)
        configure_file(${STB_PACKAGING_DIR}/program.metainfo.xml.in ${_metainfo} @ONLY)
        install(FILES ${_metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
        set_property(GLOBAL APPEND PROPERTY STB_WINDOWED_PROGRAMS ${name})
    endif()

    set(_man_source ${STB_PACKAGING_DIR}/man/${name}.1.in)
    set(_man ${STB_GENERATED_DIR}/man/${name}.1)
    configure_file(${_man_source} ${_man} @ONLY)
    # Compressed as Debian keeps manual pages: gzip -9, without a name or time stamp.
    add_custom_command(OUTPUT ${_man}.gz
        COMMAND gzip -9 -n -c ${_man} > ${_man}.gz
        DEPENDS ${_man_source} ${_man}
        COMMENT "Compressing the manual page ${name}.1")
    add_custom_target(${name}-man ALL DEPENDS ${_man}.gz)
    install(FILES ${_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

stb_program(stb-update WINDOWED "STB Update" "Write a firmware update into a set-top box over RS-232"
    DESCRIPTION "A technician picks the serial port the box hangs on and an update file, and presses Update: the tool checks the file, finds the box on the line, sends the image and follows the box's own flash progress to the end.")
stb_program(stb-update-station WINDOWED "STB Update station" "Update set-top boxes on several serial ports at once"
    DESCRIPTION "The production station as a window: a row per fixture that turns green or red, counts of good and failed boxes, and a record of every box. Each row updates box after box: a box is updated once and must leave the line before the next one is taken.")
stb_program(stb-update-cli CONSOLE "STB Update console" "Write a firmware update into a set-top box over RS-232, from the command line")
stb_program(stb-emulator TOOL "STB emulator" "A set-top box on a pseudo-terminal, for the bench and for training")

# The application's icon at each size it holds, as PNG files for the desktop's icon theme: the
# icon file holds several images per size, and the one with the most colours is taken.
get_property(_windowed GLOBAL PROPERTY STB_WINDOWED_PROGRAMS)
if(_windowed AND STB_BUILD_QT)
    find_package(Qt6 REQUIRED COMPONENTS Gui)
    add_executable(stb-icon-png ${STB_PACKAGING_DIR}/icon_png.cpp)
    target_link_libraries(stb-icon-png PRIVATE Qt6::Gui)
    set(_pngs "")
    foreach(size ${STB_ICON_SIZES})
        set(_png ${STB_GENERATED_DIR}/icons/${size}x${size}/stb-update.png)
        add_custom_command(OUTPUT ${_png}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${STB_GENERATED_DIR}/icons/${size}x${size}
            # Sanitizer builds: a build step is no place for Qt's leaks at exit.
            COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
                    $<TARGET_FILE:stb-icon-png> ${CMAKE_SOURCE_DIR}/res/stb_update.ico ${size} ${_png}
            DEPENDS stb-icon-png ${CMAKE_SOURCE_DIR}/res/stb_update.ico
            COMMENT "Icon stb-update at ${size}x${size}")
        list(APPEND _pngs ${_png})
        install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
    add_custom_target(stb-icons ALL DEPENDS ${_pngs})
endif()

# Documents: the README everywhere; on Linux the licence as Debian keeps it (copyright) with the
# changelog, on Windows the licence beside the programs.
if(WIN32)
    install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
    install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
else()
    install(FILES ${CMAKE_SOURCE_DIR}/README.md ${STB_PACKAGING_DIR}/copyright
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
    set(_changelog ${STB_GENERATED_DIR}/changelog.gz)
    add_custom_command(OUTPUT ${_changelog}
        COMMAND gzip -9 -n -c ${STB_PACKAGING_DIR}/changelog > ${_changelog}
        DEPENDS ${STB_PACKAGING_DIR}/changelog
        COMMENT "Compressing the changelog")
    add_custom_target(stb-changelog ALL DEPENDS ${_changelog})
    install(FILES ${_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
    # The station as a systemd service, with a commented example of its configuration.
    set(STB_EXAMPLES_DIR ${CMAKE_INSTALL_FULL_DOCDIR}/examples)
    configure_file(${STB_PACKAGING_DIR}/systemd/stb-update-station.service.in
                   ${STB_GENERATED_DIR}/stb-update-station.service @ONLY)
    install(FILES ${STB_GENERATED_DIR}/stb-update-station.service
            DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
    install(FILES ${STB_PACKAGING_DIR}/systemd/station.conf
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
    # A line's Prometheus: scrape configuration, the stations it scrapes, yield rules and alerts.
    install(FILES ${STB_PACKAGING_DIR}/prometheus/prometheus.yml
                  ${STB_PACKAGING_DIR}/prometheus/stations.yml
                  ${STB_PACKAGING_DIR}/prometheus/stb-update.rules.yml
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/prometheus)
endif()

include(${STB_PACKAGING_DIR}/cpack.cmake)
