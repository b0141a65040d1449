/*
 * what() converts the wide message on each call and keeps the result in the exception.
 */
#include "tstd_exception.h"

#include "base/strings.h"

namespace tstd {

const char* texception::what() const noexcept {
    try {
        cached_ = base::WideToAnsi(wwhat());
    } catch (...) {
        cached_.clear();
    }
    return cached_.c_str();
}

}  // namespace tstd
