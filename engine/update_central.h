// The synchronisation with the update server on a thread of its own, the delta sizes the server
// can deliver, and the lists built from the packet descriptions: installed packets with their
// updates, new packets, and whether a newer updater exists.
#pragma once
#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/worker.h"
#include "packet_id.h"

class ServiceCore;

// One entry of the installed-packets list.
struct UpdatesInfoEntry {
    std::wstring packet_info_path;  // the server's ".info" when it is not older, else the ".mark"
    bool isUpdate = false;          // the server offers a greater version
    int delta_size = 0;             // of the delta from the newest stored installer; 0 when unknown
};

// The updater's own packet.
extern const char* const kUpdaterPacketName;  // "ZephelWin32"

class UpdateCentral : boost::noncopyable {
public:
    explicit UpdateCentral(ServiceCore* core);
    // Waits for a running synchronisation.
    ~UpdateCentral();

    bool IsSyncInProgress() const;
    // Starts a synchronisation thread unless one runs, and returns at once. When the thread cannot
    // be started, the running flag is put back and the error goes to the caller.
    void StartSync();
    // Blocks until no synchronisation thread runs; the engine's teardown calls it first.
    void WaitForSync();

    // Empty lists while a synchronisation runs or after a failed one; lastFailed receives the
    // failure flag in every case.
    void GetUpdatesList(std::vector<UpdatesInfoEntry>& list, bool& lastFailed);
    void GetNewInstallsList(std::vector<std::wstring>& list, bool& lastFailed);

    // The server's description of the updater's own packet; throws basalt::exception when the
    // server lists none.
    PacketId GetSelfPacket() const;
    bool IsUpdateForUpdaterExists() const;

    void SetDeltaSize(const std::string& deltaFullName, int size);
    bool GetDeltaSize(const std::string& deltaFullName, int& size) const;

private:
    void SyncThread();
    // Steps that may throw; the thread body catches. The cause of a failed exchange with the
    // server goes to failure.
    void Synchronise(std::string& failure);

    std::map<std::string, int> delta_sizes_;
    ServiceCore* core_;
    bool running_ = false;
    bool failed_ = false;
    mutable boost::mutex mutex_;
    // Guards the worker: a run that ends at once could otherwise let a second start touch it
    // while the first is still starting it. Never held by the synchronisation thread.
    boost::mutex thread_mutex_;
    base::Worker sync_;  // a thread of its own for each run, closed behind it
};
