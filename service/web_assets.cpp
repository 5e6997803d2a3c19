// The page's files as the browser asks for them: the files built into the program, and the
// phases module, made from the records' phase table so that the page's columns and the records'
// phase_s members are one list.
#include "web_assets.h"

#include "record_fields.h"

#include <string>

namespace service {

// Generated from the page's files (web_embed.cmake).
const CWebAsset* FindFileAsset(std::string_view path);

namespace {

std::string PhasesModule() {
    std::string text =
        "// Made by the station from its records' phase table: the phases of a box's "
        "update,\n// in the order they run.\nexport const PHASES = [";
    for (std::size_t i = 0; i < records::kPhases.size(); ++i) {
        text += (i == 0 ? "'" : ", '") + std::string(records::kPhases[i].name) + "'";
    }
    return text + "];\n";
}

} // namespace

const CWebAsset* FindWebAsset(std::string_view path) {
    // Made once, on first use (thread-safe), and kept for the program's life.
    static const std::string phasesText = PhasesModule();
    static const CWebAsset phases{"/static/phases.js", "text/javascript; charset=utf-8",
                                  phasesText};
    if (path == phases.path) {
        return &phases;
    }
    return FindFileAsset(path);
}

} // namespace service
