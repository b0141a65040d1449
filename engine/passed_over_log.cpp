/*
 * Counts each added entry but writes only the first kNamed lines; the destructor then reports how
 * many were left unnamed, so 13 added entries give 3.
 */
#include "passed_over_log.h"

#include "service_log.h"

PassedOverLog::PassedOverLog(const std::wstring& logFilePath, const std::wstring& summary)
    : log_(logFilePath), summary_(summary) {}

PassedOverLog::~PassedOverLog() {
    if (count_ <= kNamed) return;
    TryAppendToServiceLog(log_, summary_ + std::to_wstring(count_ - kNamed) + L" (в журнале названы первые " +
                                    std::to_wstring(kNamed) + L")\r\n");
}

void PassedOverLog::Add(const std::wstring& line) {
    if (++count_ <= kNamed) TryAppendToServiceLog(log_, line);
}
