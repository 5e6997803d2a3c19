// One source of truth for the windows: the dialog templates, string table and icon that the
// Windows program compiles from res/stb_update.rc must be the ones the other backends build from
// the tables beside it. The test reads the .rc as the resource compiler would, for the statements
// that file uses.
#include "afxres.h"
#include "resource.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The names the .rc uses, with their values.
const std::map<std::string, long> kSymbols = {
    {"IDD_ABOUTBOX", IDD_ABOUTBOX},
    {"IDD_UPDATE_DIALOG", IDD_UPDATE_DIALOG},
    {"IDS_ABOUTBOX", IDS_ABOUTBOX},
    {"IDR_MAINFRAME", IDR_MAINFRAME},
    {"IDC_STATIC", IDC_STATIC},
    {"IDC_PORT", IDC_PORT},
    {"IDC_FILE", IDC_FILE},
    {"IDC_SELECT", IDC_SELECT},
    {"IDC_PROGRESS", IDC_PROGRESS},
    {"IDC_STATUS", IDC_STATUS},
    {"IDC_UPDATE", IDC_UPDATE},
    {"IDD_STATION_DIALOG", IDD_STATION_DIALOG},
    {"IDC_ST_FILE", IDC_ST_FILE},
    {"IDC_ST_SELECT", IDC_ST_SELECT},
    {"IDC_ST_FILEINFO", IDC_ST_FILEINFO},
    {"IDC_ST_RECORD", IDC_ST_RECORD},
    {"IDC_ST_TOTAL", IDC_ST_TOTAL},
    {"IDC_ST_START", IDC_ST_START},
    {"IDC_ST_STOP", IDC_ST_STOP},
    {"IDC_ST_SELECT_RECORD", IDC_ST_SELECT_RECORD},
    {"IDC_ST_BANNER", IDC_ST_BANNER},
    {"IDC_ST_OPERATOR", IDC_ST_OPERATOR},
    {"IDC_ST_SERIAL", IDC_ST_SERIAL},
    {"IDC_ST_GIVE_SERIAL", IDC_ST_GIVE_SERIAL},
    {"IDC_ST_HEAD_PROGRESS", IDC_ST_HEAD_PROGRESS},
    {"IDC_ST_HEAD_TIME", IDC_ST_HEAD_TIME},
    {"IDC_ST_HEAD_GOOD", IDC_ST_HEAD_GOOD},
    {"IDC_ST_HEAD_FAILED", IDC_ST_HEAD_FAILED},
    {"IDC_ST_ENABLE1", IDC_ST_ENABLE1},
    {"IDC_ST_ENABLE2", IDC_ST_ENABLE2},
    {"IDC_ST_ENABLE3", IDC_ST_ENABLE3},
    {"IDC_ST_ENABLE4", IDC_ST_ENABLE4},
    {"IDC_ST_ENABLE5", IDC_ST_ENABLE5},
    {"IDC_ST_ENABLE6", IDC_ST_ENABLE6},
    {"IDC_ST_ENABLE7", IDC_ST_ENABLE7},
    {"IDC_ST_ENABLE8", IDC_ST_ENABLE8},
    {"IDC_ST_PORT1", IDC_ST_PORT1},
    {"IDC_ST_PORT2", IDC_ST_PORT2},
    {"IDC_ST_PORT3", IDC_ST_PORT3},
    {"IDC_ST_PORT4", IDC_ST_PORT4},
    {"IDC_ST_PORT5", IDC_ST_PORT5},
    {"IDC_ST_PORT6", IDC_ST_PORT6},
    {"IDC_ST_PORT7", IDC_ST_PORT7},
    {"IDC_ST_PORT8", IDC_ST_PORT8},
    {"IDC_ST_STATE1", IDC_ST_STATE1},
    {"IDC_ST_STATE2", IDC_ST_STATE2},
    {"IDC_ST_STATE3", IDC_ST_STATE3},
    {"IDC_ST_STATE4", IDC_ST_STATE4},
    {"IDC_ST_STATE5", IDC_ST_STATE5},
    {"IDC_ST_STATE6", IDC_ST_STATE6},
    {"IDC_ST_STATE7", IDC_ST_STATE7},
    {"IDC_ST_STATE8", IDC_ST_STATE8},
    {"IDC_ST_PROGRESS1", IDC_ST_PROGRESS1},
    {"IDC_ST_PROGRESS2", IDC_ST_PROGRESS2},
    {"IDC_ST_PROGRESS3", IDC_ST_PROGRESS3},
    {"IDC_ST_PROGRESS4", IDC_ST_PROGRESS4},
    {"IDC_ST_PROGRESS5", IDC_ST_PROGRESS5},
    {"IDC_ST_PROGRESS6", IDC_ST_PROGRESS6},
    {"IDC_ST_PROGRESS7", IDC_ST_PROGRESS7},
    {"IDC_ST_PROGRESS8", IDC_ST_PROGRESS8},
    {"IDC_ST_TIME1", IDC_ST_TIME1},
    {"IDC_ST_TIME2", IDC_ST_TIME2},
    {"IDC_ST_TIME3", IDC_ST_TIME3},
    {"IDC_ST_TIME4", IDC_ST_TIME4},
    {"IDC_ST_TIME5", IDC_ST_TIME5},
    {"IDC_ST_TIME6", IDC_ST_TIME6},
    {"IDC_ST_TIME7", IDC_ST_TIME7},
    {"IDC_ST_TIME8", IDC_ST_TIME8},
    {"IDC_ST_GOOD1", IDC_ST_GOOD1},
    {"IDC_ST_GOOD2", IDC_ST_GOOD2},
    {"IDC_ST_GOOD3", IDC_ST_GOOD3},
    {"IDC_ST_GOOD4", IDC_ST_GOOD4},
    {"IDC_ST_GOOD5", IDC_ST_GOOD5},
    {"IDC_ST_GOOD6", IDC_ST_GOOD6},
    {"IDC_ST_GOOD7", IDC_ST_GOOD7},
    {"IDC_ST_GOOD8", IDC_ST_GOOD8},
    {"IDC_ST_FAILED1", IDC_ST_FAILED1},
    {"IDC_ST_FAILED2", IDC_ST_FAILED2},
    {"IDC_ST_FAILED3", IDC_ST_FAILED3},
    {"IDC_ST_FAILED4", IDC_ST_FAILED4},
    {"IDC_ST_FAILED5", IDC_ST_FAILED5},
    {"IDC_ST_FAILED6", IDC_ST_FAILED6},
    {"IDC_ST_FAILED7", IDC_ST_FAILED7},
    {"IDC_ST_FAILED8", IDC_ST_FAILED8},
    {"BS_AUTOCHECKBOX", BS_AUTOCHECKBOX},
    {"IDOK", IDOK},
    {"IDCANCEL", IDCANCEL},
    {"WS_POPUP", WS_POPUP},
    {"WS_CHILD", WS_CHILD},
    {"WS_VISIBLE", WS_VISIBLE},
    {"WS_CAPTION", WS_CAPTION},
    {"WS_BORDER", WS_BORDER},
    {"WS_VSCROLL", WS_VSCROLL},
    {"WS_SYSMENU", WS_SYSMENU},
    {"WS_THICKFRAME", WS_THICKFRAME},
    {"WS_GROUP", WS_GROUP},
    {"WS_TABSTOP", WS_TABSTOP},
    {"WS_MINIMIZEBOX", WS_MINIMIZEBOX},
    {"WS_EX_APPWINDOW", WS_EX_APPWINDOW},
    {"DS_SETFONT", DS_SETFONT},
    {"DS_MODALFRAME", DS_MODALFRAME},
    {"BS_PUSHBUTTON", BS_PUSHBUTTON},
    {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON},
    {"BS_GROUPBOX", BS_GROUPBOX},
    {"SS_LEFT", SS_LEFT},
    {"SS_ICON", SS_ICON},
    {"SS_NOPREFIX", SS_NOPREFIX},
    {"CBS_DROPDOWN", CBS_DROPDOWN},
    {"CBS_SORT", CBS_SORT},
    {"ES_LEFT", ES_LEFT},
    {"ES_AUTOHSCROLL", ES_AUTOHSCROLL},
};

// The tokens of one statement: quoted strings keep their quotes, "|" and "," stand alone.
std::vector<std::string> Tokens(const std::string& line) {
    // For example, CONTROL "A, B",IDOK gives four tokens: CONTROL, "A, B" with its quotes, the
    // comma, and IDOK. Keeping the quotes lets later steps tell a text from a name or a number.
    std::vector<std::string> tokens;
    for (size_t i = 0; i < line.size();) {
        const char c = line[i];
        // The cast is needed because the .rc is UTF-8: bytes of Chinese text can be negative as a
        // plain char, and isspace is undefined for those.
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '"') {
            // The text is taken whole up to the closing quote, so a comma, a bar or a space inside
            // it does not split it.
            const size_t end = line.find('"', i + 1);
            tokens.push_back(line.substr(i, end + 1 - i));
            i = end + 1;
        } else if (c == ',' || c == '|') {
            tokens.emplace_back(1, c);
            ++i;
        } else {
            // The first character is none of the stops tested below, so the word has at least one
            // character and the outer loop moves on.
            size_t end = i;
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) &&
                   line[end] != ',' && line[end] != '|' && line[end] != '"') {
                ++end;
            }
            tokens.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    return tokens;
}

// The comma-separated fields of a statement after its keyword, each still a list of tokens.
std::vector<std::vector<std::string>> Fields(const std::vector<std::string>& tokens, size_t first) {
    // Starting with one field makes n commas give n + 1 fields. An empty field keeps its place, so
    // a,,b gives three with the middle one empty, and the callers can go by position.
    std::vector<std::vector<std::string>> fields(1);
    for (size_t i = first; i < tokens.size(); ++i) {
        if (tokens[i] == ",") {
            fields.emplace_back();
        } else {
            fields.back().push_back(tokens[i]);
        }
    }
    return fields;
}

// Evaluates names and numbers joined by "|" by OR-ing them together: 0x40 | 4 gives 0x44. An empty
// list gives 0. No other operator is understood, so a NOT in a style would be reported as an
// unknown name.
long Value(const std::vector<std::string>& expr) {
    long value = 0;
    for (const std::string& t : expr) {
        if (t == "|") {
            continue;
        }
        // Names are looked up first and what is left must be a number, so a new name in the .rc
        // needs a row in kSymbols before its statements can be read.
        const auto it = kSymbols.find(t);
        if (it != kSymbols.end()) {
            value |= it->second;
        } else {
            char* end = nullptr;
            // Base 0 accepts decimal as well as 0x numbers. For an unknown name strtol stops at
            // its first letter and gives 0, so the end pointer is what shows the mistake; the test
            // fails but the reading goes on.
            const long n = std::strtol(t.c_str(), &end, 0);
            EXPECT_EQ(*end, '\0') << "unknown name " << t;
            value |= n;
        }
    }
    return value;
}

// Takes a field that must be a single quoted token and strips the quotes. Escapes inside are not
// decoded, so the tables are compared with the text as it is spelled in the .rc.
std::string Unquoted(const std::vector<std::string>& field) {
    EXPECT_EQ(field.size(), 1u);
    // Both branches yield a temporary string, whose life the const reference extends to the end of
    // the function; an empty field therefore gives an empty text instead of a read past the end.
    const std::string& t = field.empty() ? std::string() : field[0];
    EXPECT_TRUE(t.size() >= 2 && t.front() == '"' && t.back() == '"') << t;
    // "About" with its quotes has 7 characters, so 5 are kept from index 1. A shorter token than
    // two quotes comes back as it is, the failure having been noted above.
    return t.size() >= 2 ? t.substr(1, t.size() - 2) : t;
}

// One dialog as the .rc spells it. Numbers are already evaluated, while the font and the controls
// stay as tokens, because what a control's first field means depends on the table entry it is
// compared with.
struct RcDialog {
    long nID = 0;
    bool bExtended = false;
    std::vector<long> rect;
    long style = 0;
    long exStyle = 0;
    std::string caption;
    std::vector<std::string> font; // size, face, then weight, italic, charset
    // Nested as control, field, token, in the order of the statements, since the comparison goes
    // by position.
    std::vector<std::vector<std::vector<std::string>>> controls;
};

// The raw text is kept beside the parsed parts for the statements that the reader passes over,
// such as the code page and the language. The maps are keyed by the numeric value of the id, as
// the tables are.
struct RcFile {
    std::string text;
    std::map<long, RcDialog> dialogs;
    std::map<long, std::string> strings;
    std::map<long, std::string> icons;
};

// Reads one statement per line and keeps its place in three variables: the dialog being read,
// whether a string table was opened, and whether BEGIN was passed. A dialog's header sets the
// first, its STYLE to FONT lines come before BEGIN, its controls after it, and END clears all
// three. A statement that is not recognised outside a block is skipped.
RcFile ReadRc(const std::string& path) {
    RcFile rc;
    std::ifstream in(path);
    std::stringstream all;
    // A file that cannot be opened leaves the text empty and so no dialogs, which the count of
    // templates then reports.
    all << in.rdbuf();
    rc.text = all.str();
    std::istringstream lines(rc.text);
    std::string line;
    // Points into rc.dialogs. A std::map does not move its elements when others are added, so the
    // pointer holds until END resets it.
    RcDialog* dialog = nullptr;
    bool inStrings = false;
    bool inBlock = false;
    while (std::getline(lines, line)) {
        const auto tokens = Tokens(line);
        // Preprocessor lines are skipped, not obeyed, so statements in both branches of a
        // conditional would be read.
        if (tokens.empty() || tokens[0].rfind("//", 0) == 0 || tokens[0][0] == '#') {
            continue;
        }
        if (tokens[0] == "BEGIN") {
            inBlock = true;
            continue;
        }
        if (tokens[0] == "END") {
            inBlock = false;
            dialog = nullptr;
            inStrings = false;
            continue;
        }
        // The block branches come before the header branches, so a line between BEGIN and END is
        // never taken for a new dialog or icon.
        if (inBlock && inStrings) {
            rc.strings[Value({tokens[0]})] = Unquoted({tokens[1]});
        } else if (inBlock && dialog != nullptr) {
            // Short forms such as LTEXT or PUSHBUTTON are refused because they imply a class and
            // styles and order their fields differently.
            EXPECT_EQ(tokens[0], "CONTROL") << "every control is a CONTROL statement: " << line;
            dialog->controls.push_back(Fields(tokens, 1));
        } else if (tokens[0] == "STRINGTABLE") {
            inStrings = true;
        } else if (tokens.size() >= 2 && (tokens[1] == "DIALOG" || tokens[1] == "DIALOGEX")) {
            const long id = Value({tokens[0]});
            dialog = &rc.dialogs[id];
            dialog->nID = id;
            dialog->bExtended = tokens[1] == "DIALOGEX";
            // The fields after the keyword are the rectangle: DIALOGEX 0, 0, 170, 62 gives {0, 0,
            // 170, 62}.
            for (const auto& f : Fields(tokens, 2)) {
                dialog->rect.push_back(Value(f));
            }
        } else if (tokens.size() >= 3 && tokens[1] == "ICON") {
            rc.icons[Value({tokens[0]})] = Unquoted({tokens[2]});
        } else if (dialog != nullptr && tokens[0] == "STYLE") {
            // The braces build a token list without the keyword, so the whole style has to stand
            // on the STYLE line.
            dialog->style = Value({tokens.begin() + 1, tokens.end()});
        } else if (dialog != nullptr && tokens[0] == "EXSTYLE") {
            dialog->exStyle = Value({tokens.begin() + 1, tokens.end()});
        } else if (dialog != nullptr && tokens[0] == "CAPTION") {
            dialog->caption = Unquoted({tokens[1]});
        } else if (dialog != nullptr && tokens[0] == "FONT") {
            for (const auto& f : Fields(tokens, 1)) {
                // The face name keeps its quotes here; the comparison adds quotes to the table's
                // name to match.
                dialog->font.push_back(f.empty() ? std::string() : f[0]);
            }
        }
    }
    return rc;
}

// Takes copies so it can turn both to upper case. Windows ignores case in window class names, so
// "Button" and "BUTTON" are the same control.
bool SameClass(std::string a, std::string b) {
    for (auto* s : {&a, &b}) {
        for (char& c : *s) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return a == b;
}

class LayoutTest : public ::testing::Test {
protected:
    // The .rc is read once for the suite, and the tests only look at the result. STB_RC_PATH comes
    // from the build.
    static void SetUpTestSuite() { s_rc = new RcFile(ReadRc(STB_RC_PATH)); }
    static void TearDownTestSuite() {
        delete s_rc;
        s_rc = nullptr;
    }
    static RcFile* s_rc;
};
RcFile* LayoutTest::s_rc = nullptr;

TEST_F(LayoutTest, FileIsUtf8ChineseSimplified) {
    EXPECT_NE(s_rc->text.find("#pragma code_page(65001)"), std::string::npos);
    EXPECT_NE(s_rc->text.find("LANGUAGE LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED"),
              std::string::npos);
    // This number has to be changed together with the .rc and the table when a dialog is added or
    // removed.
    EXPECT_EQ(s_rc->dialogs.size(), 3u);
}

TEST_F(LayoutTest, DialogTemplatesAgreeWithTheTable) {
    int compared = 0;
    // The table ends at an entry whose id is 0.
    for (const AFX_DLGTEMPLATE* t = afxDialogTable; t->nID != 0; ++t, ++compared) {
        SCOPED_TRACE("template " + std::to_string(t->nID));
        const auto it = s_rc->dialogs.find(static_cast<long>(t->nID));
        ASSERT_NE(it, s_rc->dialogs.end()) << "not in the .rc";
        const RcDialog& d = it->second;
        EXPECT_EQ(d.bExtended, t->bExtended != FALSE);
        EXPECT_EQ(d.rect, (std::vector<long>{t->x, t->y, t->cx, t->cy}));
        EXPECT_EQ(d.style, static_cast<long>(t->dwStyle));
        EXPECT_EQ(d.exStyle, static_cast<long>(t->dwExStyle));
        EXPECT_EQ(d.caption, t->lpszCaption);
        ASSERT_GE(d.font.size(), 2u);
        EXPECT_EQ(std::atol(d.font[0].c_str()), t->wPointSize);
        EXPECT_EQ(d.font[1], std::string("\"") + t->lpszFaceName + "\"");
        // A plain DIALOG names just size and face. For a DIALOGEX weight, italic and charset must
        // be written out too, so that there is a value to compare.
        if (t->bExtended) {
            ASSERT_EQ(d.font.size(), 5u);
            EXPECT_EQ(std::strtol(d.font[2].c_str(), nullptr, 0), t->wWeight);
            EXPECT_EQ(std::strtol(d.font[3].c_str(), nullptr, 0), t->bItalic);
            EXPECT_EQ(std::strtol(d.font[4].c_str(), nullptr, 0), t->nCharSet);
        }

        // This has to stop the test on a difference, since the loop indexes d.controls by the
        // table's count. The order counts as well: it is the tab order of the dialog.
        ASSERT_EQ(d.controls.size(), static_cast<size_t>(t->nItems));
        for (int i = 0; i < t->nItems; ++i) {
            const AFX_DLGITEM& item = t->pItems[i];
            const auto& f = d.controls[static_cast<size_t>(i)];
            SCOPED_TRACE("control " + std::to_string(i));
            // CONTROL text, id, class, style, x, y, cx, cy; WS_CHILD and WS_VISIBLE are implied.
            ASSERT_EQ(f.size(), 8u);
            // An icon control has the icon's resource id in the place of its text, so the first
            // field is a name or number and not a quoted string.
            if (item.nIconID != 0) {
                EXPECT_EQ(Value(f[0]), static_cast<long>(item.nIconID));
            } else {
                EXPECT_EQ(Unquoted(f[0]), item.lpszText);
            }
            EXPECT_EQ(Value(f[1]), item.nID);
            EXPECT_TRUE(SameClass(Unquoted(f[2]), item.lpszClass))
                << Unquoted(f[2]) << " / " << item.lpszClass;
            // The implied bits are added on the .rc side alone, so the table has to spell out both
            // in dwStyle.
            EXPECT_EQ(Value(f[3]) | static_cast<long>(WS_CHILD | WS_VISIBLE),
                      static_cast<long>(item.dwStyle));
            // An extended style would be a ninth field, and eight were required above, so the
            // table must have none.
            EXPECT_EQ(item.dwExStyle, 0u);
            EXPECT_EQ((std::vector<long>{Value(f[4]), Value(f[5]), Value(f[6]), Value(f[7])}),
                      (std::vector<long>{item.x, item.y, item.cx, item.cy}));
        }
    }
    // The loop goes from the table to the .rc; equal counts catch the other direction, a dialog in
    // the .rc that the table lacks.
    EXPECT_EQ(compared, static_cast<int>(s_rc->dialogs.size()));
}

TEST_F(LayoutTest, StringsAndIconsAgreeWithTheTables) {
    std::map<long, std::string> strings;
    // Ends at a null text and not at an id. Comparing whole maps finds an entry missing on either
    // side as well as a changed one.
    for (const AFX_STRING_ENTRY* e = afxStringTable; e->lpszText != nullptr; ++e) {
        strings[static_cast<long>(e->nID)] = e->lpszText;
    }
    EXPECT_EQ(s_rc->strings, strings);
    std::map<long, std::string> icons;
    for (const AFX_ICON_ENTRY* e = afxIconTable; e->lpszFile != nullptr; ++e) {
        icons[static_cast<long>(e->nID)] = e->lpszFile;
    }
    EXPECT_EQ(s_rc->icons, icons);
}

} // namespace
