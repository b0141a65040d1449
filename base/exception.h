// The system's exception type: a fixed message text (ANSI code page), usually Russian and
// followed by the offending name or path. Every library throws it, so it sits at the bottom.
#pragma once
#include <stdexcept>
#include <string>

namespace basalt {

class exception : public std::runtime_error {
public:
    explicit exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace basalt
