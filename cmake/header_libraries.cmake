# CLI11, nlohmann-json and Boost (Beast and Asio): header-only libraries of the build machine.
# Native builds find them in the system's include folder; the Windows cross build gets a folder
# of its own that holds only links to their folders, never the rest of the Linux include tree.
add_library(stb_header_libraries INTERFACE)
find_path(STB_CLI11_DIR CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(STB_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(STB_BOOST_DIR boost/beast.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(CMAKE_CROSSCOMPILING)
    set(stb_header_dir ${CMAKE_BINARY_DIR}/header-libraries)
    file(MAKE_DIRECTORY ${stb_header_dir})
    foreach(pair "CLI|${STB_CLI11_DIR}" "nlohmann|${STB_NLOHMANN_DIR}" "boost|${STB_BOOST_DIR}")
        string(REPLACE "|" ";" pair "${pair}")
        list(GET pair 0 name)
        list(GET pair 1 root)
        if(NOT EXISTS ${stb_header_dir}/${name})
            file(CREATE_LINK ${root}/${name} ${stb_header_dir}/${name} SYMBOLIC)
        endif()
    endforeach()
    target_include_directories(stb_header_libraries SYSTEM INTERFACE ${stb_header_dir})
else()
    target_include_directories(stb_header_libraries SYSTEM INTERFACE ${STB_CLI11_DIR}
                                                                     ${STB_NLOHMANN_DIR}
                                                                     ${STB_BOOST_DIR})
endif()
