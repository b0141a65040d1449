// The download-and-install pipeline for one big packet on loopback: each stage on its own
// (download, unpacking, delta rebuild, check against the descriptor) as MB/s, then the whole road
// through the download book for a whole packet and for a delta, and the peak working set of the
// process after each step. The limit for the stages that read and write the installer is a plain
// copy of it in 1 MB blocks into a new file, taken before the single stages and again before the
// whole roads. Run under Wine with the environment of the pipeline tests (see the engine README);
// prints figures, never fails on them.
//
// Every file a step writes is new: a write over an old file also waits for that file's data still
// on its way to the disk, which would weigh on one step and not on another.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "basalt/fs.h"
#include "base/owners.h"
#include "base/strings.h"
#include "delta_file.h"
#include "downloads_master.h"
#include "engine_test_support.h"
#include "repository_layout.h"
#include "service_core.h"
#include "sign_file.h"
#include "update_config.h"
#include "update_server.h"

namespace {

double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

double PeakWorkingSetMb() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
    return static_cast<double>(counters.PeakWorkingSetSize) / (1 << 20);
}

double FileMb(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<double>(data.nFileSizeHigh) * 4294967296.0 + data.nFileSizeLow) / (1 << 20);
}

// MB/s of the last raw copy: every stage after it is also given as a share of it.
double g_limit = 0;

void Report(const char* stage, double mb, double seconds) {
    const double rate = seconds > 0 ? mb / seconds : 0.0;
    std::printf("%-50s %7.1f MB %7.2f s %8.1f MB/s  %5.2f of the limit   peak working set %6.1f MB\n", stage, mb,
                seconds, rate, g_limit > 0 ? rate / g_limit : 0.0, PeakWorkingSetMb());
    std::fflush(stdout);
}

// The limit: every byte of the installer read once and written once in 1 MB blocks into a file
// that did not exist, which is removed afterwards: CopyToFreshFile, whose file is made by
// CreateFreshFile (CREATE_NEW) as the download, the unpacking and the rebuild make theirs. A copy
// opened with CREATE_ALWAYS would pay what they do not: Wine truncates even a new file opened so,
// and ext4 then writes the file out at its close.
void RawCopy(const std::wstring& from, const std::wstring& to) {
    {
        // Read through once beforehand: each stage reads a file still in the cache, written just
        // before it.
        std::vector<char> buffer(1 << 20);
        DWORD got = 0;
        const base::UniqueFileHandle in = OpenForSequentialRead(from);
        if (!in) throw std::runtime_error("cannot open the installer to copy");
        while (ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got) {
        }
    }
    const double start = Now();
    CopyToFreshFile(from, to);
    const double seconds = Now() - start;
    g_limit = seconds > 0 ? FileMb(to) / seconds : 0.0;
    Report("limit: raw copy of the installer (1 MB blocks)", FileMb(to), seconds);
    DeleteFileW(to.c_str());
}

// The server serves a copy of the repository, made just before (about three times the packet):
// its files are sent to the disk first, so that the copy's backlog weighs on no step that follows.
void FlushServedCopy(const enginetest::TestServer& server) {
    const std::wstring info = server.infoDir();
    const std::wstring repo = info.substr(0, info.rfind(L'\\'));
    for (const wchar_t* folder : {L"\\msi\\", L"\\download\\"}) {
        WIN32_FIND_DATAW found;
        const base::UniqueFindHandle find(FindFirstFileW((repo + folder + L"*").c_str(), &found));
        if (!find) continue;
        do {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            const base::UniqueFileHandle file(CreateFileW((repo + folder + found.cFileName).c_str(), GENERIC_WRITE,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                                          nullptr));
            if (!file || !FlushFileBuffers(file.get())) throw std::runtime_error("cannot flush the served files");
        } while (FindNextFileW(find.get(), &found));
    }
}

// The whole road for big-2 through the download book, until the installer is ready in Temp
// (downloaded, unpacked or rebuilt, and checked): the state is "install" and the download, which
// the unpacking or rebuild deletes when it ends, is gone. The log is not watched: a reader that
// holds it would make the service's own writes fail.
void WholeRoad(ServiceCore& core, const char* stage, double mb, const std::wstring& download) {
    DownloadsMaster* master = core.GetDownloadsMaster();
    const double start = Now();
    master->RequestList({"big-2"});
    for (;;) {
        const std::wstring status = master->GetDownloadingStatus();
        if (status.find(L"_error") != std::wstring::npos) {
            std::printf("%s: failed\n%s\n", stage, base::WideToAnsi(status).c_str());
            return;
        }
        if (status.find(L"<state>install</state>") != std::wstring::npos &&
            GetFileAttributesW(download.c_str()) == INVALID_FILE_ATTRIBUTES)
            break;
        Sleep(5);
    }
    Report(stage, mb, Now() - start);
    // The installation of these pseudo-random bytes fails; wait for it so that the next road starts clean.
    while (master->GetDownloadingStatus().find(L"install_error") == std::wstring::npos) Sleep(20);
    master->PurgeFinished();
}

}  // namespace

int wmain() {
    try {
        enginetest::TestServer server("bench-repo");
        FlushServedCopy(server);
        enginetest::Sandbox sandbox;
        sandbox.UseServer(server.url());
        ServiceCore core(sandbox.roots());
        core.GetDownloadsMaster()->SetPollInterval(100);
        const RepositoryLayout* layout = core.GetLayout();
        const ConnectionSettings settings = core.GetConfig()->GetConnectionSettings();
        const std::wstring temp = layout->GetTempDir() + L"\\";
        const std::wstring sign = layout->GetSignDir() + L"\\";
        const std::wstring stored = layout->GetInstallDir() + L"\\big-1.msi";
        const std::string key = core.GetPublicKey();
        std::printf("start: peak working set %.1f MB\n", PeakWorkingSetMb());
        const std::wstring installer = enginetest::Fixture("bench-repo/msi/big-2.msi");
        RawCopy(installer, temp + L"raw-copy-1.msi");

        double t = Now();
        UpdateServerLib::DownloadFile(settings, "big-2.sign", sign + L"big-2.sign", nullptr);
        UpdateServerLib::DownloadFile(settings, "big-2.msiz", temp + L"big-2.msiz", nullptr);
        Report("download of the .msiz", FileMb(temp + L"big-2.msiz"), Now() - t);

        t = Now();
        GunzipFile(temp + L"big-2.msiz", temp + L"big-2.msi");
        Report("unpacking (MB of installer written)", FileMb(temp + L"big-2.msi"), Now() - t);

        t = Now();
        const bool accepted = CSignFile(sign + L"big-2.sign", key).CheckFile(temp + L"big-2.msi");
        Report(accepted ? "check against the .sign" : "check against the .sign: REJECTED", FileMb(temp + L"big-2.msi"),
               Now() - t);

        enginetest::CopyFileOrThrow(enginetest::Fixture("bench-repo/msi/big-1.msi"), stored);
        UpdateServerLib::DownloadFile(settings, "big-2-from-1.delta", temp + L"big-2-from-1.delta", nullptr);
        DeleteFileW((temp + L"big-2.msi").c_str());
        t = Now();
        UpdateServerLib::CDeltaFile delta(temp + L"big-2-from-1.delta", key);
        delta.CheckSource(stored);
        Report("delta: check of the stored installer", FileMb(stored), Now() - t);
        t = Now();
        delta.Apply(stored, temp + L"big-2.msi");
        Report("delta: rebuild (MB of installer written)", FileMb(temp + L"big-2.msi"), Now() - t);

        for (const wchar_t* f : {L"big-2.msi", L"big-2.msiz", L"big-2-from-1.delta"}) DeleteFileW((temp + f).c_str());
        DeleteFileW((sign + L"big-2.sign").c_str());
        DeleteFileW(stored.c_str());
        RawCopy(installer, temp + L"raw-copy-2.msi");
        WholeRoad(core, "whole road, whole packet: download+unpack+check",
                  FileMb(enginetest::Fixture("bench-repo/download/big-2.msiz")), temp + L"big-2.msiz");
        DeleteFileW((temp + L"big-2.msi").c_str());
        enginetest::CopyFileOrThrow(enginetest::Fixture("bench-repo/msi/big-1.msi"), stored);
        enginetest::CopyFileOrThrow(enginetest::Fixture("bench-repo/download/big-1.sign"), sign + L"big-1.sign");
        WholeRoad(core, "whole road, delta: digest+download+rebuild+check",
                  FileMb(enginetest::Fixture("bench-repo/msi/big-2.msi")), temp + L"big-2-from-1.delta");
        std::printf("end: peak working set %.1f MB\n", PeakWorkingSetMb());
        return 0;
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
}
