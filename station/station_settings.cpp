// The station window's settings, read at the start and written at the end.
#include "station_settings.h"

#include <filesystem>

namespace {

constexpr char kSection[] = "Station";
constexpr char kRecordName[] = "stb-update-records.jsonl";

// Rows count from 0 in the code and from 1 in the stored names: Entry("Port", 0) is "Port1".
// Loading and saving must both go through here to find the same entries.
CString Entry(const char* name, int row) {
    CString entry;
    entry.Format("%s%d", name, row + 1);
    return entry;
}

// The settings' release keys, when the command line named none: a key that cannot be read
// trusts nothing, so that every file is refused and Start says why.
void LoadTrustedKeys(CWinApp* app, host::CStationOptions& presets, std::string& trustError) {
    if (app == nullptr || presets.trust.Enabled()) {
        return;
    }
    const std::string keys = app->GetProfileString(kSection, "TrustedKeys", "").Str();
    if (keys.empty()) {
        return;
    }
    std::error_code ec;
    // A path that does not exist gives false here without throwing, so it is passed on as a key
    // file and Load has to report it.
    const bool folder = std::filesystem::is_directory(std::filesystem::u8path(keys), ec);
    std::string error;
    // The one path goes in as a file or as a folder, and the other list stays empty. Load keeps
    // the path even when reading fails, so trust stays enabled with no key in it.
    if (!presets.trust.Load(folder ? std::vector<std::string>() : std::vector{keys},
                            folder ? std::vector{keys} : std::vector<std::string>(), error)) {
        trustError = "The trusted keys of the settings cannot be used: " + error;
    }
    // The service has its own copy, taken after Load whether it worked or not, so both refuse or
    // accept alike. A later Reload of one does not reach the other.
    presets.service.trust = presets.trust;
}

} // namespace

// Each value is settled in layers: a built-in default, over it the remembered one, over that the
// preset. Without an application object there is nothing remembered, and the defaults and presets
// still give usable settings.
CStationSettings LoadStationSettings(host::CStationOptions& presets, std::string& trustError) {
    CWinApp* app = AfxGetApp();
    CStationSettings settings;
    const CString defaultRecord = AfxGetDocumentsFolder() + kRecordName;
    settings.file = app != nullptr ? app->GetProfileString(kSection, "File", "") : CString();
    settings.record =
        app != nullptr ? app->GetProfileString(kSection, "Records", defaultRecord) : defaultRecord;
    if (!presets.file.empty()) {
        settings.file = presets.file.c_str();
    }
    if (!presets.recordPath.empty()) {
        settings.record = presets.recordPath.c_str();
    }
    settings.operatorName =
        app != nullptr ? app->GetProfileString(kSection, "Operator", "") : CString();
    if (!presets.operatorName.empty()) {
        settings.operatorName = presets.operatorName.c_str();
    }
    LoadTrustedKeys(app, presets, trustError);
    // The slots' rows come after the ports' ones, as NAME=PORT.
    std::vector<std::string> presetRows = presets.ports;
    for (const station::CSlot& slot : presets.slotRows) {
        presetRows.push_back(slot.name + "=" + slot.port);
    }
    for (int i = 0; i < kStationRows; ++i) {
        CStationSettings::Row& row = settings.rows[i];
        row.port.Format("COM%d", i + 1);
        // With nothing remembered, only the first row is on.
        row.enabled = i == 0;
        if (app != nullptr) {
            row.port = app->GetProfileString(kSection, Entry("Port", i), row.port);
            row.enabled =
                app->GetProfileInt(kSection, Entry("Enable", i), row.enabled ? 1 : 0) != 0;
        }
        if (!presetRows.empty()) {
            // Presets decide for all the rows at once: with two of them, rows 0 and 1 are on with
            // the preset ports, and rows 2 to 7 are off but still show their remembered ports.
            row.enabled = static_cast<std::size_t>(i) < presetRows.size();
            if (row.enabled) {
                row.port = presetRows[static_cast<std::size_t>(i)].c_str();
            }
        }
    }
    return settings;
}

// An entry that is skipped keeps the value remembered from an earlier run.
void SaveStationSettings(const CStationSettings& shown, const host::CStationOptions& presets) {
    CWinApp* app = AfxGetApp();
    if (app == nullptr) {
        return;
    }
    // What the command line set is for this run only.
    if (presets.file.empty()) {
        app->WriteProfileString(kSection, "File", shown.file);
    }
    if (presets.recordPath.empty()) {
        app->WriteProfileString(kSection, "Records", shown.record);
    }
    if (presets.operatorName.empty()) {
        app->WriteProfileString(kSection, "Operator", shown.operatorName);
    }
    // The rows are saved all together or not at all, since one preset port also switches the other
    // rows off, and that must not be remembered either.
    if (presets.ports.empty() && presets.slotRows.empty()) {
        for (int i = 0; i < kStationRows; ++i) {
            app->WriteProfileString(kSection, Entry("Port", i), shown.rows[i].port);
            app->WriteProfileInt(kSection, Entry("Enable", i), shown.rows[i].enabled ? 1 : 0);
        }
    }
}
