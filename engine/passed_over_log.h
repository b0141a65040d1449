// The lines of one synchronisation that name the entries of one kind passed over in the server's
// replies: the first few are written, the others only counted, and one closing line says how many
// more there were. However many bad entries a reply holds, it adds a bounded number of lines to
// the log, and writing them takes no time worth the name.
#pragma once
#include <boost/noncopyable.hpp>
#include <string>

class PassedOverLog : boost::noncopyable {
public:
    // How many entries of one kind a synchronisation names.
    static const unsigned kNamed = 10;

    // summary: the first words of the closing line, the kind's own words ("Пакеты из списка
    // сервера пропущены ещё: "), followed by the count.
    PassedOverLog(const std::wstring& logFilePath, const std::wstring& summary);
    // Writes the closing line when entries were only counted.
    ~PassedOverLog();

    // One entry passed over, with its whole line (ending in CR LF): written while fewer than
    // kNamed were, counted after that. A line that cannot be written changes nothing.
    void Add(const std::wstring& line);

private:
    std::wstring log_;
    std::wstring summary_;
    unsigned long long count_ = 0;
};
