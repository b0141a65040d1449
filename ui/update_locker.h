// The program's one connection to the service: the updater pointer every screen uses, the
// connection under the service's lock at start-up, synchronisation requests and the idle poll
// that tells the listening windows when a synchronisation has ended. User-interface thread only.
#pragma once

#include <windows.h>

#include <set>
#include <string>

#include "vesk_service.h"

class UpdateLocker {
public:
    class INotifyListener {
    public:
        virtual void OnSyncStarted() = 0;
        virtual void OnSyncFinished() = 0;

    protected:
        ~INotifyListener() = default;
    };

    UpdateLocker() = delete;

    static void AddListener(INotifyListener* listener);
    static void RemoveListener(INotifyListener* listener);

    // Connects to the service (its lock object, then the updater under the lock). False without a
    // message when the service cannot be reached; false after the refusal message when another
    // client holds the lock.
    static bool GetVeskClientUpdater();
    // Steps after the lock object exists: the description, the call, the refusal message.
    static bool GetVeskClientUpdater(const VeskClientUpdaterLockPtr& lock);
    // The same connection later in the program's life, without any message: true when the
    // service pointer is set afterwards.
    static bool Reconnect();

    static void SyncInfoWithServer(bool forced);
    // The idle poll: tells the listeners once a requested synchronisation has ended.
    static void IsSyncInProgress();
    static bool IsUpdateForUpdaterExists();
    // Tells the listeners that the pending synchronisation has ended and clears it (the idle
    // poll's last step; also used when the service can no longer be asked).
    static void EndPendingSync();

    // The service pointer itself (empty before the connection and after ReleaseService).
    static const VeskClientUpdaterPtr& GetService();
    static void SetService(VeskClientUpdaterPtr service);
    static void ReleaseService();
    static bool IsSyncPending();

    // The text of the refusal message for the holder's description.
    static std::wstring RefusalText(const std::wstring& holder);
    // Where the refusal message goes; MessageBoxW without owner unless replaced (tests).
    using MessageSink = void (*)(const std::wstring& text);
    static MessageSink SetMessageSink(MessageSink sink);
};
