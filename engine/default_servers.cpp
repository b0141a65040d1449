#include "default_servers.h"

#include <windows.h>

#include <cstdlib>

namespace {
// The one place that names the hosts: update1.orvan-update.ru to update10.orvan-update.ru.
const wchar_t kHostPrefix[] = L"update";
const wchar_t kProductDomain[] = L".orvan-update.ru";
}  // namespace

std::wstring DefaultServerUrl(int n) {
    return std::wstring(L"http://") + kHostPrefix + std::to_wstring(n) + kProductDomain;
}

std::wstring ChooseDefaultServerUrl() {
    std::srand(GetTickCount());
    return DefaultServerUrl(std::rand() % kDefaultServerCount + 1);
}
