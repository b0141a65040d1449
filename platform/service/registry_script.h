// Registration scripts: the keys and string values that a COM server writes under
// HKEY_CLASSES_ROOT, with %NAME% replacements, applied for registering or unregistering.
#pragma once
#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace platform {

struct RegistryKey {
    enum Flags : unsigned {
        kNone = 0,
        kNoRemove = 1,     // never removed when unregistering (shared keys such as CLSID)
        kForceRemove = 2,  // removed whole before it is written again
    };
    std::wstring path;  // relative to HKEY_CLASSES_ROOT, may hold %NAME% replacements
    unsigned flags;
    // (value name, data); an empty name is the key's default value.
    std::vector<std::pair<std::wstring, std::wstring>> values;
};

using RegistryScript = std::vector<RegistryKey>;
using Replacements = std::map<std::wstring, std::wstring>;

// "%NAME%" becomes the replacement of NAME; "%%" is one '%'. An unknown name throws.
std::wstring ApplyReplacements(const std::wstring& text, const Replacements& replacements);

// Registering writes every key and value in order (a kForceRemove key loses its old contents
// first); unregistering deletes, deepest first, every key that is not kNoRemove, with whatever
// lies under it. A key that is already missing is no failure when unregistering. Returns the
// first Win32 failure as an HRESULT.
HRESULT RunRegistryScript(const RegistryScript& script, const Replacements& replacements, bool doRegister,
                          HKEY root = HKEY_CLASSES_ROOT);

// The type library of a file (its TYPELIB resource 1 for a program) registered under its path,
// and removed again.
HRESULT RegisterTypeLibraryOf(const std::wstring& path);
HRESULT UnregisterTypeLibrary(REFGUID libId, WORD major, WORD minor);

std::wstring GuidText(REFGUID guid);  // "{XXXXXXXX-...}"
std::wstring ModulePath();            // this program's full path

}  // namespace platform
