# The one version of everything, and where things install. Included by the top-level
# CMakeLists.txt before the programs are defined: every program can link stb_version.
include(GNUInstallDirs)

# stb_version.h: the project's version as compiled-in constants (see project() at the top).
configure_file(${CMAKE_CURRENT_LIST_DIR}/stb_version.h.in
               ${CMAKE_BINARY_DIR}/generated/stb_version.h @ONLY)
add_library(stb_version INTERFACE)
target_include_directories(stb_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
