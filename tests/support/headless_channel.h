// The console face's part of a station channel, without a face: the channel gets a headless
// window whose status line and message boxes go into the channel, for tests of the station core
// in-process.
#pragma once

#include "afxconsole.h"
#include "station_core.h"
#include "update_dlg.h"

inline void MakeHeadlessWindow(station::CStationChannel& ch) {
    CUpdateDlg& dlg = ch.Dlg();
    afxconsole::CreateDialogWindow(dlg);
    afxconsole::SetWindowObserver(dlg, [&ch](const afxconsole::Event& e) {
        if (e.kind == afxconsole::Event::Text && e.nID == IDC_STATUS) {
            ch.OnStatus(e.text.Str());
        } else if (e.kind == afxconsole::Event::MessageBox) {
            ch.OnMessage(e.text.Str());
        }
    });
    ch.SetDestroyWindow([](CUpdateDlg& d) { afxconsole::DestroyDialogWindow(d); });
}
