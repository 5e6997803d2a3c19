// The web page's files as the program serves them: byte for byte what the source tree holds,
// every file the page asks for is there, and nothing comes from anywhere but the program.
#include "record_fields.h"
#include "web_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct AssetCase {
    const char* path;
    std::string file;
    const char* contentType;
};

const AssetCase kAssets[] = {
    {"/index.html", STB_WEB_DIR "/index.html", "text/html; charset=utf-8"},
    {"/static/app.js", STB_WEB_DIR "/app.js", "text/javascript; charset=utf-8"},
    {"/static/style.css", STB_WEB_DIR "/style.css", "text/css; charset=utf-8"},
    {"/static/chart.min.js", STB_CHARTJS, "text/javascript; charset=utf-8"},
};

TEST(WebAssets, EveryFileIsServedAsItIs) {
    for (const AssetCase& c : kAssets) {
        SCOPED_TRACE(c.path);
        const service::CWebAsset* asset = service::FindWebAsset(c.path);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->path, c.path);
        EXPECT_EQ(asset->contentType, c.contentType);
        const std::string expected = ReadFile(c.file);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(asset->body.size(), expected.size());
        EXPECT_TRUE(asset->body == expected);
    }
}

TEST(WebAssets, OnlyExactPathsAreFound) {
    for (const char* path : {"/", "", "index.html", "/static/", "/static/app.js/", "/static/APP.JS",
                             "/static/../index.html", "/app.js", "/static/app.js?x=1"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(service::FindWebAsset(path), nullptr);
    }
    // A path with a NUL inside is not the asset either.
    EXPECT_EQ(service::FindWebAsset(std::string_view("/index.html\0", 12)), nullptr);
}

// Every local file the page links is built in; nothing is fetched from elsewhere (no CDN, no
// external fonts): a station's network may have no way out.
TEST(WebAssets, ThePageNeedsNothingFromOutside) {
    const service::CWebAsset* page = service::FindWebAsset("/index.html");
    ASSERT_NE(page, nullptr);
    const std::string html(page->body);
    const std::regex link(R"re((?:src|href)="([^"]*)")re");
    int local = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), link);
         it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1];
        SCOPED_TRACE(target);
        if (target.rfind("data:", 0) == 0 || target.rfind("#", 0) == 0 ||
            target.rfind("/api/", 0) == 0) {
            continue;
        }
        ASSERT_EQ(target.rfind("/", 0), 0u) << "not a path of this program";
        EXPECT_NE(service::FindWebAsset(target), nullptr);
        ++local;
    }
    EXPECT_EQ(local, 3); // the style sheet, Chart.js and the page's script
    for (const char* path : {"/index.html", "/static/app.js", "/static/style.css"}) {
        SCOPED_TRACE(path);
        const std::string_view body = service::FindWebAsset(path)->body;
        EXPECT_EQ(body.find("http://"), std::string_view::npos);
        EXPECT_EQ(body.find("https://"), std::string_view::npos);
        EXPECT_EQ(body.find("@import"), std::string_view::npos);
    }
}

// The page's modules import one another by relative path; each one must be built in, or the
// page stops at its first import. Followed from app.js, as the browser does.
TEST(WebAssets, EveryModuleThePageImportsIsBuiltIn) {
    const std::regex import(R"re(from '\./([a-z_]+\.js)')re");
    std::vector<std::string> todo{"app.js"};
    std::set<std::string> seen;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (!seen.insert(name).second) {
            continue;
        }
        SCOPED_TRACE(name);
        const service::CWebAsset* module = service::FindWebAsset("/static/" + name);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->contentType, "text/javascript; charset=utf-8");
        const std::string body(module->body);
        for (auto it = std::sregex_iterator(body.begin(), body.end(), import);
             it != std::sregex_iterator(); ++it) {
            todo.push_back((*it)[1]);
        }
    }
    EXPECT_EQ(seen.count("phases.js"), 1u);
}

// The page's phases are the records' phase table, in its order.
TEST(WebAssets, ThePhasesModuleIsTheRecordsPhaseTable) {
    const service::CWebAsset* module = service::FindWebAsset("/static/phases.js");
    ASSERT_NE(module, nullptr);
    const std::string body(module->body);
    std::smatch list;
    ASSERT_TRUE(
        std::regex_search(body, list, std::regex(R"re(export const PHASES = \[([^\]]*)\];)re")));
    std::vector<std::string> names;
    const std::string items = list[1];
    const std::regex item("'([a-z]+)'");
    for (auto it = std::sregex_iterator(items.begin(), items.end(), item);
         it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    std::vector<std::string> table;
    for (const records::CPhaseInfo& phase : records::kPhases) {
        table.emplace_back(phase.name);
    }
    EXPECT_EQ(names, table);
}

} // namespace
