/*
 * Builds and parses packet identities, checks whether a full name can serve as a Windows file
 * name, and orders versions. The constructors and GetFullName write the
 * "name-version[-from-from_version]" form, and ParsePackageFullName reads it back through
 * ParseUnwrapped, turning any std::exception into one message that carries the text.
 * IsPacketFileName first applies IsSafeNamePart, then refuses trailing dots and blanks and device
 * names. NaturalCompare widens both strings and walks them in NaturalCompareW. Digit runs compare
 * as numbers, and other characters go through the class table and case folding of
 * NaturalCharCompare.
 */
#include "packet_id.h"

#include <exception>

#include "base/exception.h"
#include "base/strings.h"

PacketId::PacketId(const std::string& n, const std::string& v) : name(n), version(v) {}

PacketId::PacketId(const std::string& n, const std::string& v, const std::string& from)
    : name(n), version(v), is_delta(true), from_version(from) {}

PacketId::PacketId(const std::string& full_name) : PacketId(ParsePackageFullName(full_name)) {}

std::string PacketId::GetFullName() const {
    std::string s = name + "-" + version;
    if (is_delta) s += "-from-" + from_version;
    return s;
}

std::wstring PacketId::GetFullNameW() const { return base::AnsiToWide(GetFullName()); }

PacketId PacketId::DeltaFrom(const PacketId& installed) const {
    if (name != installed.name) throw basalt::exception("Запрошено имя дельта-пакета для разных пакетов");
    if (is_delta || installed.is_delta) throw basalt::exception("Запрошено имя дельта-пакета для неполных пакетов");
    // Example: this a-2 against installed a-1 gives a-2-from-1.
    return PacketId(name, version, installed.version);
}

bool IsSafeNamePart(const std::string& text) {
    if (text == "." || text == "..") return false;
    for (unsigned char c : text) {
        // Bytes from 0x80 up pass, so non-ASCII characters of the ANSI code page are allowed.
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
            case '\\': case '/': case ':': case '"': case '<': case '>': case '|': case '?': case '*':
                return false;
            default:
                break;
        }
    }
    return true;
}

namespace {

bool IsDeviceName(std::string base) {
    for (char& c : base)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$")
        return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

}  // namespace

bool IsPacketFileName(const std::string& fullName) {
    if (fullName.empty() || !IsSafeNamePart(fullName)) return false;
    const char last = fullName[fullName.size() - 1];
    if (last == '.' || last == ' ') return false;
    // The system takes what stands before the first dot, without the blanks at its end, for the
    // device it may name.
    std::string base = fullName.substr(0, fullName.find('.'));
    // A base of blanks only is emptied: find_last_not_of gives npos, and npos + 1 wraps to 0.
    base.erase(base.find_last_not_of(' ') + 1);
    return !IsDeviceName(base);
}

bool PacketFileFits(const std::wstring& folder, const std::string& fullName, const std::wstring& extension) {
    const size_t kLongestName = 255, kLongestPath = 259;
    // Counted in wide characters after conversion. Example: a 200-character folder plus a
    // 50-character name and ".msi" makes 254, which fits both limits.
    const size_t name = base::AnsiToWide(fullName).size() + extension.size();
    return name <= kLongestName && folder.size() + name <= kLongestPath;
}

namespace {

PacketId ParseUnwrapped(const std::string& text) {
    std::string::size_type dash = text.find('-');
    if (dash == std::string::npos) throw basalt::exception("нет знака '-'");
    std::string name = text.substr(0, dash);
    std::string rest = text.substr(dash + 1);
    dash = rest.find('-');
    // Example: "a-1" is a full packet; "a-" gives an empty version, which this parse does not
    // refuse.
    if (dash == std::string::npos) return PacketId(name, rest);
    std::string version = rest.substr(0, dash);
    rest = rest.substr(dash + 1);
    dash = rest.find('-');
    if (dash == std::string::npos) throw basalt::exception("нет второго знака '-' в версии дельта-пакета");
    // The whole text before the dash is compared, so "fromx-2" is refused. Example: "a-1-from-2-3"
    // gives name a, version 1 and from_version "2-3".
    if (rest.compare(0, dash, "from") != 0) throw basalt::exception("нет слова from в версии дельта-пакета");
    return PacketId(name, version, rest.substr(dash + 1));
}

}  // namespace

PacketId ParsePackageFullName(const std::string& full_name) {
    try {
        return ParseUnwrapped(full_name);
    } catch (const std::exception& e) {
        throw basalt::exception(std::string("Не могу разобрать полное имя пакета (") + e.what() + "): " + full_name);
    }
}

namespace {

struct CharClass {
    wchar_t first, last;
    int cls;
};

// Searched in this order; the first matching range wins, anything else is class 10.
const CharClass kClasses[] = {
    {0x0436, 0x044F, 3}, {0x0430, 0x0435, 1}, {0x0020, 0x0020, 0}, {0x0416, 0x042F, 3}, {0x0410, 0x0415, 1},
    {0x0030, 0x0039, 5}, {0x0061, 0x007A, 4}, {0x0041, 0x005A, 4}, {0x0451, 0x0451, 2}, {0x0401, 0x0401, 2},
};

// The classes order the groups: blank 0, Cyrillic а to е 1, ё 2, ж to я 3, Latin letters 4, digits
// 5, anything else 10. So ё falls between е and ж, Cyrillic comes before Latin, and letters come
// before digits; upper and lower case share a class.
int ClassOf(wchar_t c) {
    for (const CharClass& r : kClasses)
        if (c >= r.first && c <= r.last) return r.cls;
    return 10;
}

wchar_t Fold(wchar_t c) {
    if ((c >= 0x0410 && c <= 0x042F) || (c >= L'A' && c <= L'Z')) return static_cast<wchar_t>(c + 0x20);
    if (c == 0x0401) return 0x0451;
    return c;
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

int NaturalCharCompare(wchar_t x, wchar_t y) {
    int cx = ClassOf(x), cy = ClassOf(y);
    if (cx != cy) return cx - cy;
    // Within a class the folded code units decide: 'Ж' folds to 0x0436, and against 'я' (0x044F)
    // the result is negative.
    return static_cast<int>(static_cast<unsigned short>(Fold(x))) - static_cast<int>(static_cast<unsigned short>(Fold(y)));
}

int NaturalCompareW(const wchar_t* p, const wchar_t* q) {
    for (;;) {
        // Once one side ends, the shorter string is less: "ab" comes before "abc".
        if (!*p) return *q ? -1 : 0;
        if (!*q) return 1;
        bool dp = IsDigit(*p), dq = IsDigit(*q);
        if (dp != dq) return NaturalCharCompare(*p, *q);
        if (!dp) {
            // A text run: character by character until a digit or an end.
            while (*p && *q && !IsDigit(*p) && !IsDigit(*q)) {
                int r = NaturalCharCompare(*p, *q);
                if (r) return r;
                ++p;
                ++q;
            }
            // The walk restarts after the run; if a digit now meets a non-digit, the class check
            // above settles it.
            continue;
        }
        // Two digit runs compare as numbers: leading zeros skipped, a longer run is greater,
        // else the first differing digit decides.
        while (*p == L'0') ++p;
        while (*q == L'0') ++q;
        int provisional = 0;
        while (IsDigit(*p) && IsDigit(*q)) {
            // Only the first differing digit counts, and only when both runs are equally long.
            // Example: "10" against "9" sets -1 at '1' < '9', but "10" still has a digit left, so
            // it is greater.
            if (!provisional && *p != *q) provisional = *p < *q ? -1 : 1;
            ++p;
            ++q;
        }
        if (IsDigit(*p)) return 1;
        if (IsDigit(*q)) return -1;
        // Equal runs, such as "007" and "7", leave provisional at 0, and the walk goes on after
        // them.
        if (provisional) return provisional;
    }
}

int NaturalCompare(const std::string& a, const std::string& b) {
    std::wstring wa = base::AnsiToWide(a), wb = base::AnsiToWide(b);
    return NaturalCompareW(wa.c_str(), wb.c_str());
}
