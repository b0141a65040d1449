// The identity of a packet and its text form, the full name, which names every file of the
// packet: "name-version", and for a delta "name-version-from-from_version".
#pragma once
#include <string>

struct PacketId {
    std::string name;          // holds no '-'
    std::string version;       // the target version of a delta; holds no '-'
    bool is_delta = false;
    std::string from_version;  // a delta's source version (may hold '-'); empty for a full packet

    PacketId() = default;
    PacketId(const std::string& name, const std::string& version);
    PacketId(const std::string& name, const std::string& version, const std::string& from_version);
    // Parsed by ParsePackageFullName; its exception passes through.
    explicit PacketId(const std::string& full_name);

    std::string GetFullName() const;
    std::wstring GetFullNameW() const;
    // The delta that upgrades `installed` to this packet.
    PacketId DeltaFrom(const PacketId& installed) const;
};

// Whether a name, version or full name can become part of a file name or of the msiexec command
// line: no path separator, drive colon, quote, wildcard, redirection or control character, and
// neither "." nor "..". An empty text passes; callers that need one refuse it themselves.
bool IsSafeNamePart(const std::string& text);

// Whether a full name can name the files of a packet whatever extension follows it: a safe name
// (above) that is not empty, ends in no dot or blank, and holds no reserved device name (CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM1 to COM9, LPT1 to LPT9, in any letter case) before its first
// dot, blanks after the device name included: "AUX .d-1.info" opens the device, not a file.
bool IsPacketFileName(const std::string& fullName);

// Whether the file of that full name and extension fits in folder (given with its trailing
// separator): its name within the 255 characters a volume allows, its path within the 259 that
// Windows allows a path without the long-path prefix.
bool PacketFileFits(const std::wstring& folder, const std::string& fullName, const std::wstring& extension);

// Throws basalt::exception "Не могу разобрать полное имя пакета (<reason>): <text>".
PacketId ParsePackageFullName(const std::string& full_name);

// The order of versions: digit runs compare as numbers, letters without case, the Russian
// alphabet in its own order. Only the sign of a result means anything.
int NaturalCompare(const std::string& a, const std::string& b);
int NaturalCompareW(const wchar_t* p, const wchar_t* q);
int NaturalCharCompare(wchar_t x, wchar_t y);
inline bool NaturalLess(const std::string& a, const std::string& b) { return NaturalCompare(a, b) < 0; }
inline bool NaturalGreater(const std::string& a, const std::string& b) { return NaturalCompare(a, b) > 0; }
inline bool NaturalEqual(const std::string& a, const std::string& b) { return NaturalCompare(a, b) == 0; }
inline bool NaturalGreaterOrEqual(const std::string& a, const std::string& b) { return NaturalCompare(a, b) >= 0; }
