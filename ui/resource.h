// Resource ids of Velcor.
#pragma once

// The help page: UTF-16 HTML with its byte-order mark.
#define IDR_HELP_PAGE 150

// Texts of the packet rows.
#define IDS_ROW_AUTHOR 142
#define IDS_ROW_ISSUE_DATE 143
#define IDS_ROW_NO_UPDATES 144
#define IDS_ROW_UP_TO 148
#define IDS_ROW_UPDATING 149
#define IDS_STATE_DOWNLOAD 152
#define IDS_STATE_COMPLETE 153
#define IDS_STATE_INSTALL 154
#define IDS_STATE_INSTALL_ERROR 155
#define IDS_STATE_DOWNLOAD_ERROR 156
#define IDS_STATE_DELTA_ERROR 163
#define IDS_STATE_PREPARE 182
#define IDS_ROW_REINSTALL_LINK 183

// Groupings and groups the lists add to the server's.
#define IDS_GROUP_WAITING 150
#define IDS_GROUP_DOWNLOADING 151
#define IDS_GROUPING_NONE 175
#define IDS_GROUPING_DOWNLOAD_STATE 176
#define IDS_GROUP_ALPHABETICAL 177
#define IDS_GROUP_OTHERS 178

// The shell of the program: start-up, frame and task panel, settings, custom servers, manual
// installation.
#define IDS_APP_TITLE 141
#define IDS_SERVICE_IN_USE 157
#define IDS_UNKNOWN_USER 158
