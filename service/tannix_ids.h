// Identities of Tannix beyond its type library.
#pragma once
#include <guiddef.h>

// The AppID under which COM finds the server, and the Windows service it names. Fixed for good.
// {B49D37FE-56C2-46D5-96E8-2A4FFF86E37F}
static const GUID APPID_Tannix = {0xb49d37fe, 0x56c2, 0x46d5, {0x96, 0xe8, 0x2a, 0x4f, 0xff, 0x86, 0xe3, 0x7f}};

// String resources of the program.
#define IDS_SERVICENAME 100
#define IDS_AUTO_UPDATE_LOCK_DESCR 101
