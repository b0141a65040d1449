#include "update_config.h"

#include <windows.h>

#include <algorithm>
#include <boost/thread/lock_guard.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <io.h>
#include <sstream>
#include <tinyxml.h>

#include "base/exception.h"
#include "base/log_text.h"
#include "base/numbers.h"
#include "base/owners.h"
#include "base/strings.h"
#include "basalt/fs.h"
#include "xml_depth.h"

namespace {

// Values of the type library's ProxyType and PeriodType, as the file stores them.
const int kProxyNone = 1;
const int kProxyIExplorer = 2;
const int kProxyCustom = 3;
const int kPeriodWeek = 2;
const int kPeriodMonth = 3;

typedef boost::lock_guard<boost::mutex> Lock;

// The text of an element, or nullptr when its first child is not a text node. TinyXML's default
// white-space mode already dropped texts made only of blanks.
const char* TextOf(const TiXmlElement* e) { return e ? e->GetText() : nullptr; }

TiXmlElement* GetOrCreate(TiXmlNode* parent, const char* name) {
    TiXmlElement* e = parent->FirstChildElement(name);
    if (e) return e;
    return parent->LinkEndChild(new TiXmlElement(name))->ToElement();
}

// Replaces the value of the first child node, whatever its kind, so that hand-made content of an
// element is changed in place rather than duplicated.
void SetText(TiXmlElement* e, const std::string& value) {
    TiXmlNode* first = e->FirstChild();
    if (!first)
        e->LinkEndChild(new TiXmlText(value));
    else
        first->SetValue(value.c_str());
}

const char* BoolWord(bool v) { return v ? "true" : "false"; }

int64_t ParseDate(const std::string& text) {
    std::istringstream in(text);
    int day = 0, month = 0, year = 0;
    char sep = 0;
    in >> day >> sep >> month >> sep >> year;
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31)
        throw basalt::exception("Неверная дата последнего обновления в файле настроек: " + text);
    std::tm t = {};
    t.tm_mday = day;
    t.tm_mon = month - 1;
    t.tm_year = year - 1900;
    t.tm_isdst = -1;  // the library decides on daylight saving
    time_t result = std::mktime(&t);
    if (result == static_cast<time_t>(-1))
        throw basalt::exception("Неверная дата последнего обновления в файле настроек: " + text);
    return static_cast<int64_t>(result);
}

bool FormatDate(int64_t time, std::string& out) {
    time_t t = static_cast<time_t>(time);
    std::tm local = {};
    if (localtime_s(&local, &t) != 0) return false;
    std::ostringstream s;
    s << local.tm_mday << '/' << (local.tm_mon + 1) << '/' << (local.tm_year + 1900);
    out = s.str();
    return true;
}

enum class ReadResult {
    Missing,   // nothing at the name
    Unopened,  // there, but it could not be opened or read
    Spoiled,   // read, but it is not a configuration that can be trusted
    Parsed
};

// Another process has the file open in a way that lets nobody read it meanwhile (an editor saving
// it, a copy, a scanner): it is asked again for this long before the service gives up on it.
const DWORD kHeldRetryMs = 3000;
const DWORD kHeldRetryStepMs = 100;

bool HeldByAnother(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// The bytes of the file; false with error set when it could not be opened or read through.
bool ReadBytes(const std::wstring& path, std::string& bytes, DWORD& error) {
    bytes.clear();
    base::UniqueFileHandle file = OpenForSequentialRead(path);
    if (!file) {
        error = GetLastError();
        return false;
    }
    char block[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), block, sizeof block, &got, nullptr)) {
            error = GetLastError();
            return false;
        }
        if (got == 0) return true;
        bytes.append(block, got);
    }
}

// What the reading of a file took as text in the ANSI code page rather than UTF-8.
struct AnsiPieces {
    size_t read = 0;          // pieces of text read as ANSI
    size_t outsideAscii = 0;  // pieces holding any byte outside ASCII, UTF-8 or not
    size_t firstLine = 0;     // the line of the first piece read as ANSI (from 1)
    std::wstring first;       // and that piece, as it was read
};

// The file's text made UTF-8 piece by piece. A piece is what lies between two markup brackets:
// the text of an element, a tag with its attributes, a comment. The brackets are the same byte in
// UTF-8 and in the ANSI code page and never occur inside a UTF-8 sequence, so the pieces are found
// alike whatever the encoding. A piece that is well-formed UTF-8 is taken as it is; one that is
// not is the ANSI text that the service wrote before or an editor saved. Deciding for the whole
// file instead would read every correct UTF-8 value as ANSI, and garble it, for one piece of
// another encoding (or one broken sequence) anywhere in it.
std::string Utf8ByPiece(const std::string& text, AnsiPieces& found) {
    std::string result;
    result.reserve(text.size());
    size_t line = 1;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("<>", start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        const bool ascii = std::all_of(piece.begin(), piece.end(), [](char c) { return (c & 0x80) == 0; });
        if (!ascii) ++found.outsideAscii;
        if (ascii || base::IsUtf8(piece)) {
            result += piece;
        } else {
            const std::wstring wide = base::AnsiToWide(piece);
            result += base::WideToUtf8(wide);
            if (found.read++ == 0) {
                // Told as the user sees it in an editor: its line, without the indentation.
                const size_t lead = piece.find_first_not_of(" \t\n");  // there is a byte outside ASCII
                found.firstLine = line + static_cast<size_t>(std::count(piece.begin(), piece.begin() + lead, '\n'));
                const size_t first = wide.find_first_not_of(L" \t\n"), last = wide.find_last_not_of(L" \t\n");
                found.first = first == std::wstring::npos ? wide : wide.substr(first, last - first + 1);
            }
        }
        line += static_cast<size_t>(std::count(piece.begin(), piece.end(), '\n'));
        if (end < text.size()) result += text[end];
        start = end + 1;
    }
    return result;
}

// Reads and parses the file once, as TinyXML's own LoadFile would (line ends made LF, the text
// ending at the first zero byte), but also tells what that parser passes over in silence: text
// after a zero byte, and bytes it stopped before when it found no element at all. Either means the
// settings are in the file but would not be read, and a save would write the defaults over them.
// why receives the cause for a file that is not parsed; error the system's code for one that is
// not opened.
//
// The file is UTF-8. Text in it that is not (the service wrote its settings in the ANSI code page
// before, and a hand-edited file may be in it) is read as the ANSI text it was meant to be, piece
// by piece (Utf8ByPiece): parsed as UTF-8 its Cyrillic would break the markup, and the user's
// settings would go aside. ansi receives what was read so. A UTF-8 byte-order mark in front is
// passed over first (the parser would pass it over too, and a save writes none), so that it
// changes nothing of how the rest is read.
ReadResult ReadDocument(const std::wstring& path, TiXmlDocument& doc, std::wstring& why, DWORD& error,
                        AnsiPieces* ansi = nullptr) {
    AnsiPieces ignored;
    AnsiPieces& pieces = ansi ? *ansi : ignored;
    pieces = AnsiPieces();
    doc.Clear();
    doc.ClearError();
    std::string bytes;
    if (!ReadBytes(path, bytes, error)) {
        if (!FileExists(path)) return ReadResult::Missing;
        why = L"файл не открывается, ошибка " + std::to_wstring(error);
        return ReadResult::Unopened;
    }
    const size_t zero = bytes.find('\0');
    if (zero != std::string::npos && bytes.find_first_not_of('\0', zero) != std::string::npos) {
        why = L"нулевой байт в позиции " + std::to_wstring(zero) + L" перед остальным текстом";
        return ReadResult::Spoiled;
    }
    const size_t mark = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = mark; i < bytes.size() && bytes[i] != '\0'; ++i) {
        if (bytes[i] != '\r') {
            text += bytes[i];
        } else {
            text += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        }
    }
    text = Utf8ByPiece(text, pieces);
    // A hand-edited file nested deeply enough would exhaust the parser's stack: it counts as
    // unparsable, like any other broken file.
    if (!XmlNestingWithinLimit(text.c_str())) {
        why = L"слишком глубокая вложенность элементов";
        return ReadResult::Spoiled;
    }
    const char* end = doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) {
        why = base::AnsiToWide(doc.ErrorDesc() ? doc.ErrorDesc() : "") + L" (строка " + std::to_wstring(doc.ErrorRow()) +
              L", столбец " + std::to_wstring(doc.ErrorCol()) + L")";
        return ReadResult::Spoiled;
    }
    if (!doc.RootElement() && ((end && *end) || zero != std::string::npos)) {
        why = L"в нём нет ни одного элемента, а разбор остановился в позиции " +
              std::to_wstring(end ? static_cast<size_t>(end - text.c_str()) : text.size()) + L" из " +
              std::to_wstring(bytes.size());
        return ReadResult::Spoiled;
    }
    return ReadResult::Parsed;
}

// As ReadDocument, asking again for a few seconds while another process holds the file.
ReadResult ReadDocumentWaiting(const std::wstring& path, TiXmlDocument& doc, std::wstring& why, DWORD& error,
                               AnsiPieces& ansi) {
    const DWORD start = GetTickCount();
    for (;;) {
        const ReadResult read = ReadDocument(path, doc, why, error, &ansi);
        if (read != ReadResult::Unopened || !HeldByAnother(error) || GetTickCount() - start >= kHeldRetryMs)
            return read;
        Sleep(kHeldRetryStepMs);
    }
}

// The log line on a file of which some text was read as ANSI: the whole, or which pieces.
std::wstring AnsiTextLine(const std::wstring& path, const AnsiPieces& ansi) {
    const std::wstring codePage = L"в кодовой странице ANSI " + std::to_wstring(GetACP());
    if (ansi.read == ansi.outsideAscii)
        return L"Файл настроек " + path + L" записан не в UTF-8: он прочитан как текст " + codePage +
               L", а сохранится уже в UTF-8\r\n";
    return L"Файл настроек " + path + L" записан в UTF-8 не целиком: фрагменты текста, которые не составляют UTF-8 (" +
           std::to_wstring(ansi.read) + L" из " + std::to_wstring(ansi.outsideAscii) +
           L" с буквами вне ASCII, первый в строке " + std::to_wstring(ansi.firstLine) + L": \"" +
           base::logtext::Fragment(ansi.first) + L"\"), прочитаны как текст " + codePage +
           L", остальные как UTF-8; сохранится он уже в UTF-8\r\n";
}

std::wstring TextForLog(const char* text) {
    try {
        return base::logtext::Fragment(base::Utf8ToWide(text));
    } catch (const std::exception&) {
        return base::logtext::Fragment(std::string(text));
    }
}

bool NamesUtf8(const char* encoding) { return _stricmp(encoding, "UTF-8") == 0 || _stricmp(encoding, "UTF8") == 0; }

// The file is written in UTF-8 whatever it was read as: a declaration that named another encoding
// would make every other reader of it (an editor, a browser) take its Cyrillic for other letters.
void DeclareUtf8(TiXmlDocument& doc) {
    for (TiXmlNode* node = doc.FirstChild(); node; node = node->NextSibling()) {
        const TiXmlDeclaration* declaration = node->ToDeclaration();
        if (!declaration) continue;
        if (*declaration->Encoding() == 0 || NamesUtf8(declaration->Encoding())) return;
        doc.ReplaceChild(node, TiXmlDeclaration(declaration->Version(), "UTF-8", declaration->Standalone()));
        return;
    }
}

std::wstring SystemError(const wchar_t* step, DWORD error) {
    return std::wstring(step) + L", ошибка " + std::to_wstring(error);
}

// Writes the document beside the target and then moves it over the target: a disk that fails
// midway leaves the previous file as it was, and only the unfinished new one is deleted. Returns
// why the target was not replaced, empty when it was.
std::wstring WriteDocumentReplacing(const TiXmlDocument& doc, const std::wstring& path) {
    const std::wstring tmp = path + L".new";
    // Text mode, as TinyXML's own SaveFile writes: lines end in CR LF.
    base::UniqueFile f;
    try {
        base::UniqueFileHandle file = CreateFreshFile(tmp, GENERIC_WRITE, 0);
        if (!file) {
            const DWORD error = GetLastError();
            return SystemError((L"не создаётся " + tmp).c_str(), error);
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_WRONLY | _O_TEXT);
        if (fd == -1) return L"не открывается " + tmp;
        static_cast<void>(file.release());  // the descriptor owns it now
        f.reset(_fdopen(fd, "w"));
        if (!f) {
            _close(fd);
            return L"не открывается " + tmp;
        }
    } catch (const std::exception& e) {
        // Something stands at the name that is not followed.
        return L"не создаётся " + tmp + L": " + base::AnsiToWide(e.what());
    }
    doc.Print(f.get(), 0);
    bool ok = !ferror(f.get());
    ok = (fflush(f.get()) == 0) && ok;
    // On disk before the rename: otherwise a power loss can leave the new name on a file whose
    // data never reached the disk, and the settings are lost.
    ok = (_commit(_fileno(f.get())) == 0) && ok;
    ok = base::CloseFile(f) && ok;
    std::wstring why;
    if (!ok) {
        why = SystemError((L"не записывается " + tmp).c_str(), static_cast<DWORD>(_doserrno));
    } else if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        why = SystemError((L"не заменяется прежний файл новым " + tmp).c_str(), error);
    }
    if (!why.empty()) RemovePlainFile(tmp);
    return why;
}

// True when the file at path holds exactly these bytes.
bool HoldsBytes(const std::wstring& path, const std::string& bytes) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    if (data.nFileSizeHigh != 0 || data.nFileSizeLow != bytes.size()) return false;
    std::string held;
    DWORD error = 0;
    return ReadBytes(path, held, error) && held == bytes;
}

}  // namespace

UpdateConfig::UpdateConfig(const std::wstring& configPath, const std::wstring& defaultServerUrl, LogSink log)
    : default_server_url_(defaultServerUrl), config_path_(configPath), log_(std::move(log)) {
    LinesWritten written{this};
    Lock lock(mutex_);
    settings_.server_url = default_server_url_;
    TiXmlDocument doc;
    std::wstring why;
    DWORD error = 0;
    AnsiPieces ansi;
    const ReadResult read = ReadDocumentWaiting(config_path_, doc, why, error, ansi);
    if (ansi.read > 0) Log(AnsiTextLine(config_path_, ansi));
    switch (read) {
    case ReadResult::Missing:
        break;
    case ReadResult::Unopened:
        // Nothing of it is known, so nothing of it may be lost: it stays where it is, and the
        // defaults are only what the service runs on.
        unread_ = true;
        Log(L"Файл настроек " + config_path_ + L" не читается: " + why +
            L"; действуют настройки по умолчанию, и файл не будет перезаписан, пока не будет прочитан\r\n");
        break;
    case ReadResult::Spoiled:
        // The service may run on the defaults, but the user's settings must survive it: the file
        // goes aside now, before the first save could write the defaults over it.
        KeepAside(true, L"не читается: " + why);
        break;
    case ReadResult::Parsed:
        ReadValues(doc.FirstChildElement("update_config"));
        break;
    }
    UpdateConnectionSettings();
}

UpdateConfig::~UpdateConfig() {
    // Destruction runs at process exit: a save that cannot happen is logged, never a crash.
    LinesWritten written{this};
    try {
        SaveUnasked();
    } catch (const std::exception& e) {
        Lock lock(mutex_);
        Log(L"Файл настроек " + config_path_ + L" не сохранён при остановке: " + base::AnsiToWide(e.what()) + L"\r\n");
    } catch (...) {
        Lock lock(mutex_);
        Log(L"Файл настроек " + config_path_ + L" не сохранён при остановке: неизвестная ошибка\r\n");
    }
}

void UpdateConfig::ReadValues(const TiXmlElement* root) {
    if (!root) return;
    bool unreadValue = false;
    auto badValue = [&](const char* name, const char* text, const std::wstring& instead) {
        unreadValue = true;
        Log(L"Значение " + base::AnsiToWide(name) + L" \"" + TextForLog(text) + L"\" в файле настроек " + config_path_ +
            L" не читается, действует значение по умолчанию: " + instead + L"\r\n");
    };
    if (const TiXmlElement* server = root->FirstChildElement("server")) {
        if (const char* t = TextOf(server->FirstChildElement("use_default"))) use_default_server_ = std::string(t) == "true";
        if (const TiXmlElement* list = server->FirstChildElement("custom_servers")) {
            for (const TiXmlElement* e = list->FirstChildElement("custom_server"); e;
                 e = e->NextSiblingElement("custom_server")) {
                if (const char* t = TextOf(e)) custom_servers_.push_back(t);
            }
        }
    }
    if (const TiXmlElement* proxy = root->FirstChildElement("proxy")) {
        if (const char* type = proxy->Attribute("sel_type")) {
            std::string word = type;
            proxy_type_ = word == "iexplorer" ? kProxyIExplorer : word == "custom" ? kProxyCustom : kProxyNone;
        }
        if (const char* t = TextOf(proxy->FirstChildElement("custom_proxy"))) custom_proxy_host_ = t;
        if (const char* t = TextOf(proxy->FirstChildElement("custom_port"))) {
            int port = 0;
            if (base::TryParseInt(std::string(t), port))
                custom_proxy_port_ = port;
            else
                badValue("custom_port", t, std::to_wstring(custom_proxy_port_));
        }
    }
    if (const TiXmlElement* au = root->FirstChildElement("auto_update")) {
        if (const char* type = au->Attribute("sel_type")) auto_update_ = std::string(type) == "automatic";
        if (const char* t = TextOf(au->FirstChildElement("period"))) {
            std::string word = t;
            auto_update_period_ = word == "month" ? kPeriodMonth : word == "week" ? kPeriodWeek : 1;
        }
        if (const TiXmlElement* e = au->FirstChildElement("notifications")) {
            const char* t = TextOf(e);
            notifications_ = t && std::string(t) == "true";
        }
        if (const TiXmlElement* e = au->FirstChildElement("auto_install")) {
            const char* t = TextOf(e);
            auto_install_ = t && std::string(t) == "true";
        }
        if (const char* t = TextOf(au->FirstChildElement("last_update_time"))) {
            try {
                last_update_time_ = ParseDate(t);
                has_last_update_time_ = true;
            } catch (const basalt::exception&) {
                badValue("last_update_time", t, L"время последнего обновления не задано");
                // Written again it would only be logged again at every start: the next save
                // drops it, and the copy kept aside holds it.
                drop_last_update_time_ = true;
            }
        }
    }
    if (unreadValue) {
        keep_before_write_ = true;
        if (KeepAside(false, L"содержит значения, которые не читаются")) keep_before_write_ = false;
    }
}

std::wstring UpdateConfig::SpoiledFilePath(const std::wstring& configPath) {
    for (int n = 1; n <= 100; ++n) {
        const std::wstring candidate = configPath + L".bad" + (n == 1 ? std::wstring() : L"." + std::to_wstring(n));
        if (!FileExists(candidate)) return candidate;
    }
    return std::wstring();
}

void UpdateConfig::Log(const std::wstring& line) {
    if (log_) lines_.push_back(line);
}

void UpdateConfig::WriteLines() noexcept {
    try {
        boost::lock_guard<boost::mutex> order(write_lines_mutex_);
        std::vector<std::wstring> lines;
        {
            Lock lock(mutex_);
            lines.swap(lines_);
        }
        for (const std::wstring& line : lines) log_(line);
    } catch (...) {
        // The journal is told what it can be told; the settings do not depend on it.
    }
}

bool UpdateConfig::KeepAside(bool move, const std::wstring& why, std::wstring* failure) {
    // A file that stays spoiled while its saves fail would otherwise gain one more copy of the
    // same bytes at every start and every save, until the names run out.
    std::string bytes;
    DWORD readError = 0;
    if (ReadBytes(config_path_, bytes, readError)) {
        for (int n = 1; n <= 100; ++n) {
            const std::wstring copy = config_path_ + L".bad" + (n == 1 ? std::wstring() : L"." + std::to_wstring(n));
            if (!HoldsBytes(copy, bytes)) continue;
            // Its copy is there already; a file to be moved aside just leaves its name free.
            if (move && !RemovePlainFile(config_path_)) break;
            Log(L"Файл настроек " + config_path_ + L" " + why + L"; он уже сохранён как " + copy +
                (move ? L", действуют настройки по умолчанию" : L"") + L"\r\n");
            return true;
        }
    }
    const std::wstring aside = SpoiledFilePath(config_path_);
    // Never over an older copy: that one is a user's file too.
    const bool kept = !aside.empty() && (move ? MoveFileExW(config_path_.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)
                                              : CopyFileW(config_path_.c_str(), aside.c_str(), TRUE));
    const DWORD error = GetLastError();
    if (kept) {
        Log(L"Файл настроек " + config_path_ + L" " + why + L"; он сохранён как " + aside +
            (move ? L", действуют настройки по умолчанию" : L"") + L"\r\n");
        return true;
    }
    const std::wstring line =
        L"Файл настроек " + config_path_ + L" " + why + L"; сохранить его копию не удалось" +
        (aside.empty() ? std::wstring(L": все имена для копий заняты") : L", ошибка " + std::to_wstring(error)) +
        L", и он не будет перезаписан";
    Log(line + L"\r\n");
    if (failure) *failure = line;
    return false;
}

void UpdateConfig::UpdateConnectionSettings() {
    if (!use_default_server_ && custom_servers_.empty()) use_default_server_ = true;
    settings_.server_url = use_default_server_ ? default_server_url_ : base::Utf8ToWide(custom_servers_.front());
    settings_.proxy = ProxySettings();
    if (proxy_type_ == kProxyIExplorer) {
        settings_.proxy.use_system_proxy = true;
    } else if (proxy_type_ == kProxyCustom) {
        settings_.proxy.host = base::Utf8ToWide(custom_proxy_host_);
        settings_.proxy.port = static_cast<uint32_t>(custom_proxy_port_);
    }
}

void UpdateConfig::Save() {
    std::wstring why;
    {
        LinesWritten written{this};
        Lock lock(mutex_);
        why = SaveLocked(Caller::User);
    }
    if (!why.empty()) throw basalt::exception(base::WideToAnsi(why));
}

bool UpdateConfig::SaveUnasked() {
    LinesWritten written{this};
    Lock lock(mutex_);
    return SaveLocked(Caller::Service).empty();
}

std::wstring UpdateConfig::SaveLocked(Caller by) {
    UpdateConnectionSettings();
    std::wstring failure;
    if (unread_ && by == Caller::Service) {
        // Until the next start reads it, a save of the service's own would only put the defaults
        // in place of the user's settings.
        failure = L"Файл настроек " + config_path_ + L" не был прочитан при запуске и не перезаписывается";
        Log(failure + L"\r\n");
        return failure;
    }
    TiXmlDocument doc;
    std::wstring why;
    DWORD error = 0;
    AnsiPieces ansi;
    ReadResult read = ReadDocument(config_path_, doc, why, error, &ansi);
    if (unread_ && read != ReadResult::Missing) {
        // The user's own settings are to be written, over a file that was never read: it is kept
        // as a spoiled one is, and the new file starts empty.
        if (!KeepAside(true, L"не был прочитан при запуске", &failure)) return failure;
        read = ReadResult::Missing;
        doc.Clear();
    }
    unread_ = false;

    // A file that does not parse (spoiled since it was loaded, or one that could not be moved
    // aside then) is written over only once it is kept aside; the new file starts empty then.
    if (read == ReadResult::Unopened) {
        failure = L"Файл настроек " + config_path_ + L" не записан: " + why;
        Log(failure + L"\r\n");
        return failure;
    } else if (read == ReadResult::Spoiled) {
        if (!KeepAside(true, L"не читается: " + why, &failure)) return failure;
        doc.Clear();
    } else if (read == ReadResult::Parsed && ansi.read > 0) {
        // What was read as ANSI is a guess (the text may be in another code page, or a UTF-8
        // sequence broken by an editor), and this save writes the guess in UTF-8: the file as it
        // is is copied aside first, as one with a value that cannot be read is.
        if (!KeepAside(false, keep_before_write_ ? L"содержит значения, которые не читаются, и записан не в UTF-8"
                                                 : L"записан не в UTF-8",
                       &failure))
            return failure;
    } else if (read == ReadResult::Parsed && keep_before_write_) {
        if (!KeepAside(false, L"содержит значения, которые не читаются", &failure)) return failure;
    }
    keep_before_write_ = false;
    TiXmlElement* root = doc.FirstChildElement("update_config");
    if (!root) root = doc.LinkEndChild(new TiXmlElement("update_config"))->ToElement();

    TiXmlElement* server = GetOrCreate(root, "server");
    SetText(GetOrCreate(server, "use_default"), BoolWord(use_default_server_));
    TiXmlElement* list = GetOrCreate(server, "custom_servers");
    while (TiXmlElement* old = list->FirstChildElement("custom_server")) list->RemoveChild(old);
    for (const std::string& url : custom_servers_) {
        TiXmlElement* e = list->LinkEndChild(new TiXmlElement("custom_server"))->ToElement();
        SetText(e, url);
    }

    TiXmlElement* proxy = GetOrCreate(root, "proxy");
    proxy->SetAttribute("sel_type", proxy_type_ == kProxyIExplorer ? "iexplorer"
                                    : proxy_type_ == kProxyCustom  ? "custom"
                                                                   : "none");
    SetText(GetOrCreate(proxy, "custom_proxy"), custom_proxy_host_);
    SetText(GetOrCreate(proxy, "custom_port"), std::to_string(custom_proxy_port_));

    TiXmlElement* au = GetOrCreate(root, "auto_update");
    au->SetAttribute("sel_type", auto_update_ ? "automatic" : "manual");
    SetText(GetOrCreate(au, "period"), auto_update_period_ == kPeriodWeek    ? "week"
                                       : auto_update_period_ == kPeriodMonth ? "month"
                                                                             : "day");
    SetText(GetOrCreate(au, "notifications"), BoolWord(notifications_));
    SetText(GetOrCreate(au, "auto_install"), BoolWord(auto_install_));
    std::string date;
    if (has_last_update_time_ && FormatDate(last_update_time_, date)) {
        SetText(GetOrCreate(au, "last_update_time"), date);
    } else if (drop_last_update_time_) {
        if (TiXmlElement* unread = au->FirstChildElement("last_update_time")) au->RemoveChild(unread);
    }

    DeclareUtf8(doc);
    const std::wstring written = WriteDocumentReplacing(doc, config_path_);
    if (!written.empty()) {
        failure = L"Файл настроек " + config_path_ + L" не записан: " + written;
        Log(failure + L"\r\n");
        return failure;
    }
    drop_last_update_time_ = false;
    return std::wstring();
}

ConnectionSettings UpdateConfig::GetConnectionSettings() const {
    Lock lock(mutex_);
    return settings_;
}

bool UpdateConfig::GetUseDefaultServer() const { Lock l(mutex_); return use_default_server_; }
void UpdateConfig::SetUseDefaultServer(bool value) { Lock l(mutex_); use_default_server_ = value; }
std::vector<std::string> UpdateConfig::CustomServers() const { Lock l(mutex_); return custom_servers_; }
void UpdateConfig::SetCustomServers(std::vector<std::string>& servers) { Lock l(mutex_); custom_servers_.swap(servers); }
int UpdateConfig::GetSelProxyType() const { Lock l(mutex_); return proxy_type_; }
void UpdateConfig::SetSelProxyType(int value) { Lock l(mutex_); proxy_type_ = value; }
std::string UpdateConfig::CustomProxyServer() const { Lock l(mutex_); return custom_proxy_host_; }
void UpdateConfig::SetCustomProxyServer(const std::string& host) { Lock l(mutex_); custom_proxy_host_ = host; }
int UpdateConfig::GetCustomProxyPort() const { Lock l(mutex_); return custom_proxy_port_; }
void UpdateConfig::SetCustomProxyPort(int port) { Lock l(mutex_); custom_proxy_port_ = port; }
bool UpdateConfig::GetAutoUpdateEnabled() const { Lock l(mutex_); return auto_update_; }
void UpdateConfig::SetAutoUpdateEnabled(bool value) { Lock l(mutex_); auto_update_ = value; }
int UpdateConfig::GetAutoUpdatePeriod() const { Lock l(mutex_); return auto_update_period_; }
void UpdateConfig::SetAutoUpdatePeriod(int value) { Lock l(mutex_); auto_update_period_ = value; }
bool UpdateConfig::GetNotificationsEnabled() const { Lock l(mutex_); return notifications_; }
void UpdateConfig::SetNotificationsEnabled(bool value) { Lock l(mutex_); notifications_ = value; }
bool UpdateConfig::GetAutoInstallEnabled() const { Lock l(mutex_); return auto_install_; }
void UpdateConfig::SetAutoInstallEnabled(bool value) { Lock l(mutex_); auto_install_ = value; }
bool UpdateConfig::HasLastUpdateTime() const { Lock l(mutex_); return has_last_update_time_; }
int64_t UpdateConfig::GetLastUpdateTime() const { Lock l(mutex_); return last_update_time_; }
void UpdateConfig::SetLastUpdateTime(int64_t time) {
    Lock l(mutex_);
    last_update_time_ = time;
    has_last_update_time_ = true;
}
