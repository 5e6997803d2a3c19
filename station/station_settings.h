// The station window's settings: what it shows at the start (the update file, the record file,
// the operator, each row's port and whether it is on), remembered at the end; what the command
// line set is for its run only, and is neither shown over nor remembered.
#pragma once

#include "afxwin.h"
#include "station_options.h"
#include "station_rows.h"

#include <string>

struct CStationSettings {
    struct Row {
        CString port; // COMn, a device, a listed port's stable name or NAME=PORT
        bool enabled = false;
    };
    CString file;
    CString record;
    CString operatorName;
    Row rows[kStationRows];
};

// The settings with the presets over them. The settings' release keys ("TrustedKeys": a key file
// or a folder of *.pub, put there by whoever sets the station up; the window has no field for
// them and never writes them) go into the presets when the command line named none;
// `trustError` says why they cannot be used (every file is then refused).
CStationSettings LoadStationSettings(host::CStationOptions& presets, std::string& trustError);
// What the window shows, except what the presets set.
void SaveStationSettings(const CStationSettings& shown, const host::CStationOptions& presets);
