// SAFEARRAY(BSTR), the service's lists of strings across the COM boundary.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "platform/com/com_owners.h"

namespace platform {

// A new one-dimensional, zero-based array with one BSTR per string, in order (empty strings stay
// empty, NUL characters inside are kept). Throws on running out of memory.
base::UniqueSafeArray MakeBstrArray(const std::vector<std::wstring>& items);

// The strings of a caller's array, read from a copy so that the caller's array is never locked or
// changed: the element type must be BSTR and the array one-dimensional; the count is upper bound minus lower bound plus one of
// the first dimension, and the elements are read at the indices 0 to count - 1, so an array whose
// lower bound is not 0 fails at the first index outside its bounds. Each string is taken up to its
// first NUL character; a NULL element is an empty string. Failures throw ComError.
std::vector<std::wstring> ReadBstrArray(SAFEARRAY* array);

// A BSTR up to its first NUL character (NULL is empty).
std::wstring BstrText(BSTR text);

}  // namespace platform
