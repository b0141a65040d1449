// The way out for a failure that a lower layer ends with nobody to tell: a worker's task that
// throws, a COM method whose client sees only E_FAIL. These layers cannot reach the program's
// log, so the program points this one hook at it.
#pragma once
#include <functional>
#include <string>
#include <typeinfo>

namespace base {

// Told one line's worth: what failed, and why (both ANSI code page).
typedef std::function<void(const std::string& what, const std::string& cause)> FailureSink;

// The program's log (an empty one: nobody is told). Any thread; a sink in use finishes first.
void SetFailureSink(FailureSink sink);

// Inside a catch block: tells the sink what failed and the exception's text, or "unknown
// exception" for one that is no std::exception. Never throws: a sink that fails is passed over.
void ReportCurrentException(const std::string& what) noexcept;

// Inside a catch block: the exception's text, or "unknown exception".
std::string CurrentExceptionText();

// A readable name of the code behind a callable's type: for a lambda, the function it was written
// in ("Owner::Method()"); otherwise the type's own name.
std::string CodeName(const std::type_info& type);

}  // namespace base
