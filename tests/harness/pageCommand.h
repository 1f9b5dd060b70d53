// A command to the player's page port as its clients send it.
#pragma once

#include <optional>
#include <string>

#include "harness.h"

namespace harness {

// What the player on 127.0.0.1:port answers to `text`, or "<no connection>".
inline std::string pageCommand(int port, const std::string& text, Seconds timeout)
{
    std::optional<std::string> reply = tcpExchange(port, text, timeout);
    return reply ? *reply : std::string("<no connection>");
}

} // namespace harness
