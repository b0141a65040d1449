// Measures, on prepared files of several sizes, the operations that touch a whole installer:
// FileSha256Hex, GunzipFile and CDeltaFile::Apply, each next to a plain copy of the same size
// (read the file, write it once) on the same machine. Each figure is the median of several rounds
// (default 5) in which the operations take turns; the process's peak working set shows whether
// memory grows with the file size. (Under Wine the peak of the private usage, PeakPagefileUsage,
// is no peak: it follows the present usage down once memory is freed. The peak working set is the
// kernel's high-water mark of the process's resident memory, Wine's own included.)
//
// Every write goes to a file that did not exist, removed once checked: a write over the last
// round's file also waits for that file's data still on its way to the disk, a cost that swings
// with the disk's backlog and with it every ratio. The copy is CopyToFreshFile: its file is made
// by CreateFreshFile (CREATE_NEW) and written in 1 MB blocks, as GunzipFile and the rebuild make
// and write theirs. A copy opened with CREATE_ALWAYS would pay what they do not: Wine truncates
// a file opened so even when it is new, and ext4 then writes the file out at its close.
//
//   packets_bench.exe FOLDER SIZE_MB... [ROUNDS=N]
// FOLDER holds rsa_public_key and, per size N, N.old.msi, N.new.msi, N.new.msiz and N.delta
// (tools/bench/run_bench.sh makes them with the packet tool).
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "basalt/file_utils.h"
#include "basalt/fs.h"
#include "base/strings.h"
#include "delta_file.h"
#include "sign_file.h"

namespace {

double Seconds() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

uint64_t SizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

double PeakWorkingSetMB() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
    return static_cast<double>(counters.PeakWorkingSetSize) / (1 << 20);
}

double Seconds(const std::function<void()>& fn) {
    double start = Seconds();
    fn();
    return Seconds() - start;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: packets_bench FOLDER SIZE_MB... [ROUNDS=N]\n");
        return 2;
    }
    const std::wstring folder = argv[1];
    int rounds = 5;
    if (std::wstring(argv[argc - 1]).compare(0, 7, L"ROUNDS=") == 0) rounds = _wtoi(argv[--argc] + 7);
    const std::string key = ReadFileToString((folder + L"\\rsa_public_key").c_str());
    std::printf("medians of %d rounds, the operations taking turns in each\n", rounds);
    try {
        for (int i = 2; i < argc; ++i) {
            const std::wstring n = argv[i];
            const std::wstring oldMsi = folder + L"\\" + n + L".old.msi";
            const std::wstring newMsi = folder + L"\\" + n + L".new.msi";
            const std::wstring msiz = folder + L"\\" + n + L".new.msiz";
            const std::wstring delta = folder + L"\\" + n + L".delta";
            // A name of its own for each write of each round.
            int writes = 0;
            auto fresh = [&] {
                const std::wstring path = folder + L"\\" + n + L".out" + std::to_wstring(++writes) + L".msi";
                DeleteFileW(path.c_str());  // a leftover of a run that was stopped
                return path;
            };
            const uint64_t size = SizeOf(newMsi);
            const std::string label = base::WideToAnsi(n) + " MB";
            const double mb = static_cast<double>(size) / (1 << 20);

            // The operations take turns, so that a change of the machine's load meets them all.
            std::vector<double> copy, sha, gunzip, apply;
            std::string digest, gunzipped, rebuilt;
            for (int round = 0; round < rounds; ++round) {
                const std::wstring copied = fresh();
                copy.push_back(Seconds([&] { CopyToFreshFile(newMsi, copied); }));
                if (SizeOf(copied) != size) throw std::runtime_error("the copy is short");
                DeleteFileW(copied.c_str());
                sha.push_back(Seconds([&] { digest = FileSha256Hex(base::WideToAnsi(newMsi)); }));
                const std::wstring unpacked = fresh();
                gunzip.push_back(Seconds([&] { GunzipFile(msiz, unpacked); }));
                gunzipped = FileSha256Hex(base::WideToAnsi(unpacked));
                DeleteFileW(unpacked.c_str());
                const std::wstring restored = fresh();
                apply.push_back(Seconds([&] {
                    UpdateServerLib::CDeltaFile file(delta, key);
                    file.Apply(oldMsi, restored);
                }));
                rebuilt = FileSha256Hex(base::WideToAnsi(restored));
                DeleteFileW(restored.c_str());
                if (gunzipped != digest) throw std::runtime_error("gunzip gave other bytes");
                if (rebuilt != digest) throw std::runtime_error("the delta gave other bytes");
                std::printf("%-8s round %d: raw copy %.1f, FileSha256Hex %.1f, GunzipFile %.1f, CDeltaFile::Apply %.1f MB/s\n",
                            label.c_str(), round + 1, mb / copy.back(), mb / sha.back(), mb / gunzip.back(),
                            mb / apply.back());
                std::fflush(stdout);
            }
            const double copyRate = mb / Median(copy);
            std::printf("%-8s %-22s %10s %10s %8s %14s\n", "size", "operation", "MB/s", "copy MB/s", "ratio",
                        "peak WS MB");
            auto line = [&](const char* what, const std::vector<double>& times) {
                const double rate = mb / Median(times);
                std::printf("%-8s %-22s %10.1f %10.1f %8.2f %14.1f\n", label.c_str(), what, rate, copyRate, rate / copyRate,
                            PeakWorkingSetMB());
            };
            line("raw copy", copy);
            line("FileSha256Hex", sha);
            line("GunzipFile", gunzip);
            line("CDeltaFile::Apply", apply);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
