# The packages, made by CPack: on Linux the Debian package (cpack -G DEB), in the Windows build
# the installer (cpack -G NSIS, with makensis). scripts/package.sh builds them all.

set(CPACK_PACKAGE_NAME stb-update)
set(CPACK_PACKAGE_VENDOR "${STB_PACKAGE_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${STB_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for set-top boxes over RS-232")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "STB Update")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Directories the packages create are 0755 whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Debian: dependencies come from dpkg-shlibdeps; the file name is stb-update_VERSION_ARCH.deb.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STB_PACKAGE_MAINTAINER}")
# The synopsis is the summary above; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Writes a new firmware image into the flash of a set-top box over an RS-232
line: the update file is checked, the box found on the line, the image sent
and the box's own flash progress followed to the end.
.
The package holds the dialog (stb-update), the console front end for scripts
and production lines (stb-update-cli) and a box emulator on a pseudo-terminal
for the bench and for training (stb-emulator).")

# Windows installer: Program Files, Start-menu shortcuts for the windowed programs, an uninstaller
# registered in Add/Remove Programs.
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME "STB Update ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "STB Update ${PROJECT_VERSION}")
set(CPACK_NSIS_MUI_ICON ${CMAKE_SOURCE_DIR}/res/stb_update.ico)
set(CPACK_NSIS_MUI_UNIICON ${CMAKE_SOURCE_DIR}/res/stb_update.ico)
set(CPACK_NSIS_INSTALLED_ICON_NAME "${CMAKE_INSTALL_BINDIR}\\\\stb-update.exe")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ${CMAKE_INSTALL_BINDIR})
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# A 64-bit installer for 64-bit programs: it writes the 64-bit registry view, and needs no 32-bit
# Windows layer (nor 32-bit Wine to be tested).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
get_property(CPACK_PACKAGE_EXECUTABLES GLOBAL PROPERTY STB_START_MENU_ENTRIES)

if(WIN32)
    set(CPACK_GENERATOR NSIS)
    set(CPACK_SYSTEM_NAME win64)
else()
    set(CPACK_GENERATOR DEB)
endif()
include(CPack)
