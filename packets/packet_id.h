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
