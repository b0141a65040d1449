// Resource ids of Velcor's screens: dialogs, controls and texts.
#pragma once

// The texts' ids are with all of the program's texts.
#include "resource.h"

#define IDD_SCREEN_NEW_INSTALLS 130
#define IDD_SCREEN_INSTALLED 131
#define IDD_SCREEN_DOWNLOADS 132
#define IDD_SCREEN_NEWS 133
#define IDD_SCREEN_HELP 135
#define IDD_SCREEN_UPDATE_SELF 136

#define IDC_SELECTION_CAPTION 1001
#define IDC_GROUPING 1002
#define IDC_SELECT_ALL 1004
#define IDC_NEXT_STEP 1005
#define IDC_DOWNLOAD_CAPTION 1007
#define IDC_MORE 1008
#define IDC_START_DOWNLOAD 1009
#define IDC_CANCEL_DOWNLOAD 1010
#define IDC_PROGRESS 1011
#define IDC_LIST 1012
#define IDC_TITLE 1013
#define IDC_SUBTITLE 1014
#define IDC_PROGRESS_TEXT 1016
#define IDC_UPDATE_SELF 1039
#define IDC_REFRESH 1045
