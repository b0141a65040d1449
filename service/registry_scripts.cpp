/*
 * Describes the registry entries for the server's AppID and for the VeskClientUpdater class as two
 * tables of key path, key flag and named values. An empty value name stands for the key's default
 * value. Each function builds its table on first call as a function-local static and returns that
 * same object afterwards.
 */
#include "TannixLib.h"
#include "tannix_module.h"

using platform::GuidText;
using platform::RegistryKey;
using platform::RegistryScript;

const RegistryScript& AppIdScript() {
    static const RegistryScript script = {
        {L"AppID", RegistryKey::kNoRemove, {}},
        {L"AppID\\%APPID%", RegistryKey::kNone, {{L"", L"Tannix"}}},
        {L"AppID\\Tannix.EXE", RegistryKey::kNone, {{L"AppID", L"%APPID%"}}},
    };
    return script;
}

const RegistryScript& ClassScript() {
    // Built once from the class GUID and reused as the root of the class keys below. The key name
    // and the CLSID values under both ProgIDs therefore name the same class.
    static const std::wstring clsid = L"CLSID\\" + GuidText(CLSID_VeskClientUpdaterLock);
    static const RegistryScript script = {
        {L"Tannix.VeskClientUpdater.1", RegistryKey::kNone, {{L"", L"VeskClientUpdater Class"}}},
        {L"Tannix.VeskClientUpdater.1\\CLSID", RegistryKey::kNone, {{L"", GuidText(CLSID_VeskClientUpdaterLock)}}},
        {L"Tannix.VeskClientUpdater", RegistryKey::kNone, {{L"", L"VeskClientUpdater Class"}}},
        {L"Tannix.VeskClientUpdater\\CLSID", RegistryKey::kNone, {{L"", GuidText(CLSID_VeskClientUpdaterLock)}}},
        {L"Tannix.VeskClientUpdater\\CurVer", RegistryKey::kNone, {{L"", L"Tannix.VeskClientUpdater.1"}}},
        {L"CLSID", RegistryKey::kNoRemove, {}},
        {clsid, RegistryKey::kForceRemove, {{L"", L"VeskClientUpdater Class"}, {L"AppID", L"%APPID%"}}},
        {clsid + L"\\ProgID", RegistryKey::kNone, {{L"", L"Tannix.VeskClientUpdater.1"}}},
        {clsid + L"\\VersionIndependentProgID", RegistryKey::kNone, {{L"", L"Tannix.VeskClientUpdater"}}},
        {clsid + L"\\Programmable", RegistryKey::kForceRemove, {}},
        {clsid + L"\\LocalServer32", RegistryKey::kNone, {{L"", L"%MODULE%"}}},
        {clsid + L"\\TypeLib", RegistryKey::kNone, {{L"", GuidText(LIBID_TannixLib)}}},
    };
    return script;
}
