// What every request to the update server starts from: the server's base URL and the proxy.
// The engine's configuration derives it and hands out copies; the update server link only reads it.
#pragma once
#include <cstdint>
#include <string>

struct ProxySettings {
    std::wstring host;              // empty unless a custom proxy is chosen
    uint32_t port = 0;              // 0 unless a custom proxy is chosen
    bool use_system_proxy = false;  // the "ProxyServer" value of the Internet Explorer settings

    ProxySettings() = default;
    ProxySettings(const std::wstring& h, uint32_t p, bool system) : host(h), port(p), use_system_proxy(system) {}
};

struct ConnectionSettings {
    std::wstring server_url;  // request paths are appended to it as they stand
    ProxySettings proxy;

    ConnectionSettings() = default;
    ConnectionSettings(const std::wstring& url, const ProxySettings& p) : server_url(url), proxy(p) {}
};
