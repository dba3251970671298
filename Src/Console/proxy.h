// The proxy of a command, read from an address such as "socks5h://user:password@host:1080".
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
};

// Reads an address of the schemes http (also when none is given), socks4, socks4a, socks5 and
// socks5h. Without a port it is 1080. Returns the fault in one line, without any part of the
// address, which may hold a password; empty when `proxy` was set.
std::string ParseProxy(std::string_view address, Proxy& proxy);

// Fills the proxy fields of a task.
void SetProxy(const Proxy& proxy, tagTaskInfo& task);
