// The service's journal "update_service_log.txt" in the Log data folder: UTF-16LE without a
// byte-order mark, the texts as given (callers end them with CR LF), except that control
// characters inside a text are written escaped and a text is cut at logtext::kLineLimit
// characters (base/log_text.h): a text can end a line only at its own end.
#pragma once
#include <string>

// Appends text to the log of the process-wide engine (building it on first use). One write at a
// time in the process; throws the file layer's error when the file cannot be opened or written.
// A file that another opener holds is waited for up to 3 s; once such a wait has run out, every
// later call for that file tries once and fails at once until one opens it again. A call may so
// wait: callers write their lines with none of their own locks held.
void ServiceLog(const std::wstring& text);

// The same append to a given file, under the same process-wide lock.
void AppendToServiceLog(const std::wstring& logFilePath, const std::wstring& text);
// For a line that reports an outcome already decided: a failed write must not change that
// outcome, so it is only answered with false.
bool TryAppendToServiceLog(const std::wstring& logFilePath, const std::wstring& text) noexcept;
