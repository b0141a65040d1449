#include "bstr_array.h"

#include <cwchar>
#include <new>

#include "com_error.h"

namespace platform {

base::UniqueSafeArray MakeBstrArray(const std::vector<std::wstring>& items) {
    base::UniqueSafeArray array(::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size())));
    if (!array) throw std::bad_alloc();
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
        base::UniqueBstr item(base::AllocBstr(items[i]));
        // SafeArrayPutElement stores its own copy of a BSTR.
        ThrowIfFailed(::SafeArrayPutElement(array.get(), &i, item.get()));
    }
    return array;
}

namespace {
// Whatever goes wrong with a caller's array is the caller's failure, E_FAIL.
void Check(HRESULT hr) {
    if (FAILED(hr)) throw ComError(E_FAIL);
}
}  // namespace

std::vector<std::wstring> ReadBstrArray(SAFEARRAY* array) {
    if (array == nullptr) throw ComError(E_INVALIDARG);
    base::UniqueSafeArray copy;
    Check(::SafeArrayCopy(array, copy.put()));
    VARTYPE type = VT_EMPTY;
    Check(::SafeArrayGetVartype(copy.get(), &type));
    if (type != VT_BSTR) throw ComError(E_FAIL);
    // Elements are read with one index: an array of more dimensions would have the rest of the
    // index taken from whatever lies beside it in memory.
    if (::SafeArrayGetDim(copy.get()) != 1) throw ComError(E_FAIL);
    LONG lower = 0, upper = -1;
    Check(::SafeArrayGetLBound(copy.get(), 1, &lower));
    Check(::SafeArrayGetUBound(copy.get(), 1, &upper));
    const LONG count = upper - lower + 1;
    std::vector<std::wstring> result;
    for (LONG i = 0; i < count; ++i) {
        base::UniqueBstr item;
        Check(::SafeArrayGetElement(copy.get(), &i, item.put()));
        result.push_back(BstrText(item.get()));
    }
    return result;
}

std::wstring BstrText(BSTR text) { return text ? std::wstring(text, wcslen(text)) : std::wstring(); }

}  // namespace platform
