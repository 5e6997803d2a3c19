# The web page's files (service/web/) and Chart.js, turned into one generated .cpp at build time:
# the program serves them from memory and never reads the build or source tree at run time.
include_guard(GLOBAL)

# Debian's libjs-chart.js (3.9); served as /static/chart.min.js, so the page needs no CDN.
set(STB_CHARTJS /usr/share/javascript/chart.js/chart.min.js
    CACHE FILEPATH "Chart.js (minified) built into the web page")
if(NOT EXISTS ${STB_CHARTJS})
    message(FATAL_ERROR "Chart.js not found at ${STB_CHARTJS}: install libjs-chart.js")
endif()

set(stb_web_dir ${CMAKE_CURRENT_LIST_DIR}/web)
# One asset a line: the path it is served at, its content type, its file. The page's script is
# app.js with the modules it imports, each served beside it; phases.js alone is made from the
# records' phase table (web_assets.cpp), so the page's columns follow the records'.
set(stb_web_assets
    "/index.html\ttext/html\t${stb_web_dir}/index.html"
    "/static/app.js\ttext/javascript\t${stb_web_dir}/app.js"
    "/static/api.js\ttext/javascript\t${stb_web_dir}/api.js"
    "/static/charts.js\ttext/javascript\t${stb_web_dir}/charts.js"
    "/static/format.js\ttext/javascript\t${stb_web_dir}/format.js"
    "/static/records.js\ttext/javascript\t${stb_web_dir}/records.js"
    "/static/session.js\ttext/javascript\t${stb_web_dir}/session.js"
    "/static/snapshot.js\ttext/javascript\t${stb_web_dir}/snapshot.js"
    "/static/stream.js\ttext/javascript\t${stb_web_dir}/stream.js"
    "/static/throttle.js\ttext/javascript\t${stb_web_dir}/throttle.js"
    "/static/verbs.js\ttext/javascript\t${stb_web_dir}/verbs.js"
    "/static/style.css\ttext/css\t${stb_web_dir}/style.css"
    "/static/chart.min.js\ttext/javascript\t${STB_CHARTJS}")
set(stb_web_manifest ${CMAKE_BINARY_DIR}/service/web_assets.txt)
string(REPLACE ";" "\n" stb_web_manifest_text "${stb_web_assets}")
file(CONFIGURE OUTPUT ${stb_web_manifest} CONTENT "${stb_web_manifest_text}\n")

set(stb_web_files)
foreach(asset ${stb_web_assets})
    string(REGEX REPLACE "^.*\t" "" file "${asset}")
    list(APPEND stb_web_files ${file})
endforeach()

set(stb_web_generated ${CMAKE_BINARY_DIR}/service/web_assets_data.cpp)
add_custom_command(
    OUTPUT ${stb_web_generated}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${stb_web_manifest} -DOUTPUT=${stb_web_generated}
            -DFUNCTION=FindFileAsset
            -P ${CMAKE_CURRENT_LIST_DIR}/web_embed.cmake
    DEPENDS ${stb_web_files} ${stb_web_manifest} ${CMAKE_CURRENT_LIST_DIR}/web_embed.cmake
    COMMENT "Building the web page into web_assets_data.cpp"
    VERBATIM)

add_library(stb_web_assets STATIC ${stb_web_generated} ${CMAKE_CURRENT_LIST_DIR}/web_assets.cpp)
target_include_directories(stb_web_assets PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(stb_web_assets PRIVATE stb_records)
