/*
 * Allocates BSTR copies, throwing std::bad_alloc instead of returning null.
 */
#include "base/owners.h"

#include <new>

namespace base {

BSTR AllocBstr(const wchar_t* text, size_t length) {
    if (length > 0x7FFFFFFFu / sizeof(wchar_t)) throw std::bad_alloc();
    BSTR result = ::SysAllocStringLen(text, static_cast<UINT>(length));
    if (!result) throw std::bad_alloc();
    return result;
}

}  // namespace base
