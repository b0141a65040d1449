#include "base/failure_report.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <mutex>

namespace base {

namespace {
// Constant-initialised, so a report from a thread that starts during static initialisation finds
// it in place.
std::mutex g_sink_mutex;
FailureSink* g_sink = nullptr;  // guarded by g_sink_mutex
}  // namespace

void SetFailureSink(FailureSink sink) {
    FailureSink* previous = sink ? new FailureSink(std::move(sink)) : nullptr;
    {
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        std::swap(g_sink, previous);
    }
    delete previous;
}

std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void ReportCurrentException(const std::string& what) noexcept {
    try {
        const std::string cause = CurrentExceptionText();
        // Under the lock, so that the sink is not replaced or destroyed while it writes; a sink
        // never reports through here itself.
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        if (g_sink) (*g_sink)(what, cause);
    } catch (...) {
        // The failure it was told about stands as it was; its report is lost.
    }
}

std::string CodeName(const std::type_info& type) {
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : type.name();
    std::free(readable);
    const size_t lambda = name.find("::{lambda");
    if (lambda != std::string::npos) name.erase(lambda);
    return name;
}

}  // namespace base
