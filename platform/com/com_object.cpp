/*
 * Keeps the process-wide count of live objects and server locks, and serves interface descriptions
 * from one type library, loaded on first need and cached per interface GUID, with library and
 * cache guarded by one mutex.
 */
#include "com_object.h"

#include <map>
#include <mutex>

#include "com_error.h"

namespace platform {

namespace {
LONG g_count = 0;
ModuleLock::ZeroHandler g_zeroHandler = nullptr;

// The library is loaded once; the descriptions are kept for the life of the process (they are
// free-threaded, so any apartment may use them).
struct TypeLibState {
    std::mutex mutex;
    std::wstring path;
    ComPtr<ITypeLib> library;
    std::map<GUID, ComPtr<ITypeInfo>, bool (*)(const GUID&, const GUID&)> infos{
        [](const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) < 0; }};
};
TypeLibState& State() {
    static TypeLibState state;
    return state;
}
}  // namespace

LONG ModuleLock::Lock() { return ::InterlockedIncrement(&g_count); }

LONG ModuleLock::Unlock() {
    const LONG count = ::InterlockedDecrement(&g_count);
    // Only the Unlock that brings the count to zero calls the handler, and it does so on the
    // calling thread.
    if (count == 0 && g_zeroHandler) g_zeroHandler();
    return count;
}

// Exchanging 0 for 0 changes nothing and returns the current value as an interlocked read.
LONG ModuleLock::Count() { return ::InterlockedCompareExchange(&g_count, 0, 0); }

void ModuleLock::SetZeroHandler(ZeroHandler handler) { g_zeroHandler = handler; }

void TypeLibrary::SetSource(const std::wstring& path) {
    TypeLibState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.path = path;
    // Dropping the library and every cached description makes the next InfoOf load from the new
    // path.
    state.library.reset();
    state.infos.clear();
}

ComPtr<ITypeInfo> TypeLibrary::InfoOf(REFIID iid) {
    TypeLibState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.infos.find(iid);
    if (found != state.infos.end()) return found->second;
    // Neither a missing path nor a failed load is remembered, so each later call tries again.
    if (!state.library) {
        if (state.path.empty()) throw ComError(TYPE_E_CANTLOADLIBRARY);
        ThrowIfFailed(::LoadTypeLibEx(state.path.c_str(), REGKIND_NONE, state.library.put()));
    }
    ComPtr<ITypeInfo> info;
    ThrowIfFailed(state.library->GetTypeInfoOfGuid(iid, info.put()));
    state.infos.emplace(iid, info);
    return info;
}

}  // namespace platform
