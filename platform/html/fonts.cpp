// GDI fonts by style, with their metrics and a cache of word widths.
#include "htmlkit_internal.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/owners.h"

namespace htmlkit {

namespace {

struct CachedFont {
    FontInfo info;
    // Empty when info.font is the stock font that stood in for one GDI would not make.
    base::UniqueFont owned;
    std::unordered_map<std::wstring, int> widths;
};

const size_t kMaxFonts = 64;
const size_t kMaxWidths = 20000;
// Longer words are measured every time: the cache must not grow with hostile text.
const size_t kMaxCachedWord = 64;

// Never destroyed: the kit's stop may run from another static object's destructor at exit.
std::map<std::wstring, CachedFont>& Cache() {
    static auto* cache = new std::map<std::wstring, CachedFont>();
    return *cache;
}

HFONT g_selected = nullptr;

CachedFont& Lookup(const Style& st) {
    std::wstring key = st.family;
    key += L'|';
    key += std::to_wstring(st.size_px);
    key += st.bold ? L'b' : L'-';
    key += st.italic ? L'i' : L'-';
    key += st.underline ? L'u' : L'-';
    auto& cache = Cache();
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    CachedFont& f = cache[key];
    f.owned.reset(CreateFontW(-st.size_px, 0, 0, 0, st.bold ? FW_BOLD : FW_NORMAL, st.italic, st.underline, FALSE,
                              DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                              DEFAULT_PITCH | FF_DONTCARE, st.family.c_str()));
    f.info.font = f.owned ? f.owned.get() : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    HDC dc = MeasureDC();
    SelectObject(dc, f.info.font);
    g_selected = f.info.font;
    TEXTMETRICW tm = {};
    GetTextMetricsW(dc, &tm);
    f.info.ascent = tm.tmAscent;
    f.info.descent = tm.tmDescent;
    f.info.height = tm.tmHeight;
    SIZE sz = {0, 0};
    GetTextExtentPoint32W(dc, L" ", 1, &sz);
    f.info.space = sz.cx;
    return f;
}

void Select(HFONT font) {
    if (g_selected != font) {
        SelectObject(MeasureDC(), font);
        g_selected = font;
    }
}

}  // namespace

// One DC for every measurement of the process, left to the system at exit on purpose: the kit's
// stop runs from a static object's destructor, after any owner of ours could have freed it.
HDC MeasureDC() {
    static HDC dc = CreateCompatibleDC(nullptr);
    return dc;
}

const FontInfo& GetFont(const Style& st) { return Lookup(st).info; }

int TextWidth(const Style& st, std::wstring_view text) {
    CachedFont& f = Lookup(st);
    if (text.size() > kMaxCachedWord) {
        Select(f.info.font);
        SIZE sz = {0, 0};
        GetTextExtentPoint32W(MeasureDC(), text.data(), int(text.size()), &sz);
        return sz.cx;
    }
    std::wstring key(text);
    auto it = f.widths.find(key);
    if (it != f.widths.end()) return it->second;
    Select(f.info.font);
    SIZE sz = {0, 0};
    GetTextExtentPoint32W(MeasureDC(), text.data(), int(text.size()), &sz);
    if (f.widths.size() >= kMaxWidths) f.widths.clear();
    f.widths.emplace(std::move(key), sz.cx);
    return sz.cx;
}

size_t FitChars(const Style& st, std::wstring_view text, int width) {
    CachedFont& f = Lookup(st);
    Select(f.info.font);
    // The longest prefix that fits, found by halving; measured directly, not through the word
    // cache, which would fill with prefixes.
    auto fits = [&](size_t n) {
        SIZE sz = {0, 0};
        GetTextExtentPoint32W(MeasureDC(), text.data(), int(n), &sz);
        return sz.cx <= width;
    };
    // No glyph is narrower than a pixel for the fonts used, so a line never holds more
    // characters than pixels; the bound keeps each search short on an endless word.
    size_t lo = 1, hi = std::min(text.size(), size_t(std::max(width, 1)) + 1);
    while (lo < hi) {
        size_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid)) lo = mid;
        else hi = mid - 1;
    }
    size_t n = lo;
    // Never split a surrogate pair.
    if (n < text.size() && n > 1 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    else if (n == 1 && text.size() > 1 && text[0] >= 0xD800 && text[0] <= 0xDBFF) n = 2;
    return n;
}

void Advances(const Style& st, std::wstring_view text, std::vector<int>& out) {
    out.assign(text.size(), 0);
    if (text.empty()) return;
    CachedFont& f = Lookup(st);
    Select(f.info.font);
    SIZE sz = {0, 0};
    GetTextExtentExPointW(MeasureDC(), text.data(), int(text.size()), 0, nullptr, out.data(), &sz);
    for (size_t i = out.size() - 1; i > 0; --i) out[i] -= out[i - 1];
}

void Startup(HINSTANCE module) {
    (void)module;  // the kit loads nothing from the program's resources
    MeasureDC();
}

void Shutdown() { ReleaseFonts(); }

void TrimFontCache() {
    if (Cache().size() >= kMaxFonts) ReleaseFonts();
}

void ReleaseFonts() {
    // A font still selected into the measuring DC would not be freed.
    Select(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)));
    Cache().clear();
}
}  // namespace htmlkit
