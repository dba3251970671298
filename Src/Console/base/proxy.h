// The proxies of a command, read from addresses such as "socks5h://user:password@host:1080".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "TaskMan/taskcontext.h"

struct Proxy {
    std::string host{};  // empty: no proxy
    std::int32_t port = 0;
    std::int32_t type = 0;  // libcurl's value for CURLOPT_PROXYTYPE
    std::string user{};
    std::string password{};

    // Sets the proxy fields of a task; without a host they stay.
    void Fill(tagTaskInfo& task) const;
};

// Reads an address of the schemes http (also when none is given), socks4, socks4a, socks5 and
// socks5h. Without a port it is 1080. Returns the fault in one line, without any part of the
// address, which may hold a password; empty when `proxy` was set.
std::string ParseProxy(std::string_view address, Proxy& proxy);

// Which proxy an address goes through: the one that was given, or else what the environment says.
// That is http_proxy or https_proxy by the scheme of the address, HTTPS_PROXY too (HTTP_PROXY is
// what a CGI program's client may set), and all_proxy or ALL_PROXY for both; none for the hosts of
// no_proxy or NO_PROXY (noproxy.h).
class ProxyRules {
  public:
    // Sets the proxy for all addresses: a proxy's address, "@FILE" for the one in the first line of
    // that file, or "none". Returns the fault in one line; empty when it is set.
    std::string Set(const std::string& text);

    // Sets `proxy` for an address that has no AddressFault. Returns the fault in one line when the
    // environment names a proxy that cannot be used.
    std::string For(std::string_view address, Proxy& proxy) const;

  private:
    bool given_ = false;
    Proxy proxy_{};
};
