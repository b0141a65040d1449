#include "update_locker.h"

#include <lmcons.h>

#include <mutex>

#include "base/owners.h"
#include "resource.h"
#include "text_helpers.h"

namespace {

// Built by static initialisation: the recursive lock outlives every listener's registration.
struct ListenerSet {
    base::CriticalSection lock;
    std::set<UpdateLocker::INotifyListener*> listeners;
};

using Guard = std::lock_guard<base::CriticalSection>;

ListenerSet& Listeners() {
    static ListenerSet set;
    return set;
}

VeskClientUpdaterPtr& Service() {
    static VeskClientUpdaterPtr service;
    return service;
}

bool g_sync_pending = false;

void ShowRefusal(const std::wstring& text) {
    ::MessageBoxW(nullptr, text.c_str(), nullptr, MB_ICONEXCLAMATION | MB_OK);
}

UpdateLocker::MessageSink g_message_sink = &ShowRefusal;

std::wstring LockDescription() {
    wchar_t name[UNLEN + 2] = {};
    DWORD size = UNLEN + 2;
    if (::GetUserNameW(name, &size) && name[0] != L'\0') return name;
    return LoadResourceString(IDS_UNKNOWN_USER);
}

// The lock object of the running service (COM starts the registered server when none runs); empty
// when it cannot be had.
platform::ComPtr<IVeskClientUpdaterLock> CreateLockObject() {
    platform::ComPtr<IVeskClientUpdaterLock> lock;
    try {
        platform::ComPtr<IUnknown> unknown;
        if (FAILED(::CoCreateInstance(CLSID_VeskClientUpdaterLock, nullptr, CLSCTX_ALL, IID_IUnknown,
                                      unknown.put_void())) ||
            !unknown)
            return nullptr;
        if (FAILED(::OleRun(unknown.get()))) return nullptr;
        if (FAILED(unknown.As(lock)) || !lock) return nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
    return lock;
}

// Asks for the updater under the lock and keeps it as the service pointer. refused tells a refusal
// (holder then has the holder's description) from a failed call.
bool TakeLock(const VeskClientUpdaterLockPtr& lock, std::wstring& holder, bool& refused) {
    refused = false;
    VeskClientUpdaterPtr updater;
    try {
        updater = lock.GetVeskClientUpdater(LockDescription(), holder);
    } catch (const std::exception&) {
        return false;
    }
    Service() = std::move(updater);
    refused = !Service();
    return !refused;
}

}  // namespace

void UpdateLocker::AddListener(INotifyListener* listener) {
    Guard guard(Listeners().lock);
    Listeners().listeners.insert(listener);
}

void UpdateLocker::RemoveListener(INotifyListener* listener) {
    Guard guard(Listeners().lock);
    Listeners().listeners.erase(listener);
}

bool UpdateLocker::GetVeskClientUpdater() {
    platform::ComPtr<IVeskClientUpdaterLock> lock = CreateLockObject();
    return lock && GetVeskClientUpdater(VeskClientUpdaterLockPtr(std::move(lock)));
}

bool UpdateLocker::GetVeskClientUpdater(const VeskClientUpdaterLockPtr& lock) {
    std::wstring holder;
    bool refused = false;
    if (TakeLock(lock, holder, refused)) return true;
    if (refused) g_message_sink(RefusalText(holder));
    return false;
}

bool UpdateLocker::Reconnect() {
    platform::ComPtr<IVeskClientUpdaterLock> lock = CreateLockObject();
    std::wstring holder;
    bool refused = false;
    return lock && TakeLock(VeskClientUpdaterLockPtr(std::move(lock)), holder, refused);
}

void UpdateLocker::SyncInfoWithServer(bool forced) {
    // Only this thread changes the set; a copy keeps the walk valid if a listener changes it.
    const std::set<INotifyListener*> listeners = Listeners().listeners;
    for (INotifyListener* listener : listeners) {
        if (Listeners().listeners.count(listener)) listener->OnSyncStarted();
    }
    Service().SyncInfoWithServer(forced);
    g_sync_pending = true;
}

void UpdateLocker::IsSyncInProgress() {
    if (!g_sync_pending || !Service()) return;
    if (Service().IsSyncInProgress()) return;
    EndPendingSync();
}

void UpdateLocker::EndPendingSync() {
    Guard guard(Listeners().lock);
    // Listeners may add or remove others while they are told: walk a snapshot and skip any
    // listener that has left meanwhile (it may be destroyed already).
    const std::set<INotifyListener*> listeners = Listeners().listeners;
    for (INotifyListener* listener : listeners) {
        if (Listeners().listeners.count(listener)) listener->OnSyncFinished();
    }
    g_sync_pending = false;
}

bool UpdateLocker::IsUpdateForUpdaterExists() { return Service().IsUpdateForUpdaterExists(); }

const VeskClientUpdaterPtr& UpdateLocker::GetService() { return Service(); }

void UpdateLocker::SetService(VeskClientUpdaterPtr service) { Service() = std::move(service); }

void UpdateLocker::ReleaseService() { Service().reset(); }

bool UpdateLocker::IsSyncPending() { return g_sync_pending; }

std::wstring UpdateLocker::RefusalText(const std::wstring& holder) {
    return LoadResourceString(IDS_SERVICE_IN_USE) + holder;
}

UpdateLocker::MessageSink UpdateLocker::SetMessageSink(MessageSink sink) {
    MessageSink previous = g_message_sink;
    g_message_sink = sink ? sink : &ShowRefusal;
    return previous;
}
