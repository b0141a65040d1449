/*
 * Expands %NAME% placeholders in registration scripts and applies the scripts under a registry
 * root. Register writes keys in script order, and Unregister deletes them in reverse.
 * RunRegistryScript turns exceptions from ApplyReplacements into E_INVALIDARG. The remaining
 * helpers register a type library by its plain path, unregister one only when its version key
 * exists, format GUIDs and find the running program's path.
 */
#include "registry_script.h"

#include <oleauto.h>

#include <stdexcept>

#include "../com/com_error.h"
#include "platform/com/com_owners.h"

namespace platform {

// Text is copied up to each '%' and then up to the matching one; for example "100%%" yields
// "100%", and "%DIR%\x" with DIR=C:\a yields "C:\a\x".
std::wstring ApplyReplacements(const std::wstring& text, const Replacements& replacements) {
    std::wstring result;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find(L'%', pos);
        if (open == std::wstring::npos) {
            result.append(text, pos, std::wstring::npos);
            break;
        }
        result.append(text, pos, open - pos);
        const size_t close = text.find(L'%', open + 1);
        // A lone '%' cannot be paired, so the whole expansion fails instead of emitting partial
        // text.
        if (close == std::wstring::npos) throw std::invalid_argument("unterminated replacement");
        const std::wstring name = text.substr(open + 1, close - open - 1);
        if (name.empty()) {
            result += L'%';
        } else {
            auto found = replacements.find(name);
            if (found == replacements.end()) throw std::invalid_argument("unknown replacement");
            result += found->second;
        }
        pos = close + 1;
    }
    return result;
}

namespace {

HRESULT FromWin32(LONG error) { return HRESULT_FROM_WIN32(static_cast<DWORD>(error)); }

// The first failure returns at once, so any keys written before it stay in place.
HRESULT Register(const RegistryScript& script, const Replacements& replacements, HKEY root) {
    for (const RegistryKey& key : script) {
        const std::wstring path = ApplyReplacements(key.path, replacements);
        if (key.flags & RegistryKey::kForceRemove) {
            const LONG error = ::RegDeleteTreeW(root, path.c_str());
            // A kForceRemove key that does not exist yet is simply created.
            if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) return FromWin32(error);
        }
        base::UniqueHkey hkey;
        LONG error = ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                                       nullptr, hkey.put(), nullptr);
        if (error != ERROR_SUCCESS) return FromWin32(error);
        for (const auto& value : key.values) {
            const std::wstring data = ApplyReplacements(value.second, replacements);
            // The size counts the terminating null, so "ab" is stored as 3 wide characters, or 6
            // bytes.
            error = ::RegSetValueExW(hkey.get(), value.first.empty() ? nullptr : value.first.c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(data.c_str()),
                                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
            if (error != ERROR_SUCCESS) return FromWin32(error);
        }
    }
    return S_OK;
}

// Unlike Register, this keeps deleting after a failure so that as much as possible is removed.
HRESULT Unregister(const RegistryScript& script, const Replacements& replacements, HKEY root) {
    HRESULT result = S_OK;
    // Deepest keys first, so that a parent is removed after what the script put under it.
    for (auto it = script.rbegin(); it != script.rend(); ++it) {
        if (it->flags & RegistryKey::kNoRemove) continue;
        const std::wstring path = ApplyReplacements(it->path, replacements);
        LONG error = ::RegDeleteTreeW(root, path.c_str());
        // The key's own delete runs only after the tree delete succeeded; a missing key from
        // either call is not a failure.
        if (error == ERROR_SUCCESS) error = ::RegDeleteKeyW(root, path.c_str());
        // Only the first failure is kept as the result.
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && SUCCEEDED(result)) result = FromWin32(error);
    }
    return result;
}

}  // namespace

HRESULT RunRegistryScript(const RegistryScript& script, const Replacements& replacements, bool doRegister,
                          HKEY root) {
    // Exceptions from ApplyReplacements or from allocation are caught here and all become
    // E_INVALIDARG.
    try {
        return doRegister ? Register(script, replacements, root) : Unregister(script, replacements, root);
    } catch (const std::exception&) {
        return E_INVALIDARG;
    }
}

HRESULT RegisterTypeLibraryOf(const std::wstring& path) {
    // REGKIND_REGISTER would store the path in the "\\?\" form; registering by hand keeps it plain.
    ComPtr<ITypeLib> library;
    // REGKIND_NONE only loads the library; registration follows explicitly.
    HRESULT hr = ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.put());
    if (FAILED(hr)) return hr;
    // RegisterTypeLib takes a non-const path pointer, hence the copy.
    std::wstring mutablePath = path;
    return ::RegisterTypeLib(library.get(), &mutablePath[0], nullptr);
}

HRESULT UnregisterTypeLibrary(REFGUID libId, WORD major, WORD minor) {
    // Wine answers E_INVALIDARG for a library that is not registered; ask first, so that an
    // unregistration of what is gone already succeeds everywhere.
    const std::wstring key = L"TypeLib\\" + GuidText(libId) + L"\\" + std::to_wstring(major) + L"." + std::to_wstring(minor);
    base::UniqueHkey versionKey;
    // Any failure to open the version key is treated as not registered.
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, versionKey.put()) != ERROR_SUCCESS) return S_OK;
    // The key is closed before UnRegisterTypeLib deletes it.
    versionKey.reset();
    HRESULT hr = ::UnRegisterTypeLib(libId, major, minor, LOCALE_NEUTRAL, SYS_WIN64);
    // Already gone is what unregistering wants.
    if (hr == TYPE_E_REGISTRYACCESS || hr == TYPE_E_LIBNOTREGISTERED || hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        return S_OK;
    return hr;
}

std::wstring GuidText(REFGUID guid) {
    // 40 characters hold the 38-character braced form plus its null.
    wchar_t text[40] = {};
    ::StringFromGUID2(guid, text, 40);
    return text;
}

std::wstring ModulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // A result equal to the buffer size means the path was cut, so the buffer doubles (260,
        // 520, …) and the call is retried.
        const DWORD length = ::GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) throw ComError(HRESULT_FROM_WIN32(::GetLastError()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace platform
