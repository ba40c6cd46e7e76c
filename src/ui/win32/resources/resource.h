// Identifiers of the program's resources, shared by the resource script and the code.
#pragma once

#define IDI_LOADER 128
#define IDD_PROGRESS 129
#define IDD_SETTINGS 200

// Dialog 129
#define IDC_PROGRESS_BAR 1000
#define IDC_STATUS_TEXT 1001

// Dialog 200
#define IDC_INFO_TEXT 1002
#define IDC_ADDRESS 1003
#define IDC_USE_PROXY 1004
#define IDC_PROXY 1005
#define IDC_PROXY_USER 1006
#define IDC_PROXY_PASSWORD 1007
