// The update service's own servers: ten numbered hosts under one product domain. A deployment
// that runs its own server lists it among the configuration's custom servers instead.
#pragma once
#include <string>

const int kDefaultServerCount = 10;

// "http://" and the host of default server n (1 to kDefaultServerCount), no path, no separator.
std::wstring DefaultServerUrl(int n);

// One of the default servers at random, seeded with the milliseconds since system start, so that
// the machines of one network spread over the servers.
std::wstring ChooseDefaultServerUrl();
