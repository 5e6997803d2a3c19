// Resource and control identifiers, shared by the .rc and the code.
#pragma once

#define IDM_ABOUTBOX 0x0010
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_UPDATE_DIALOG 102
#define IDR_MAINFRAME 128
#define IDC_PORT 1001
#define IDC_FILE 1002
#define IDC_SELECT 1003
#define IDC_PROGRESS 1004
#define IDC_STATUS 1005
#define IDC_UPDATE 1006

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
