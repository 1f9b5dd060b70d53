// archive_server as tests and benches start it, and the form body the player
// posts to it.
#pragma once

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/archiveProtocol.h"
#include "harness.h"

namespace harness {

// `s` percent-encoded for a form field (unreserved characters as they are).
inline std::string formValue(const std::string& s)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The body of the POST that carries `query`, as the player sends it.
inline std::string queryFormBody(const std::string& query)
{
    return std::string(archiveProtocol::kQueryField) + "=" + formValue(query);
}

// Starts archive_server with `args` and "--port 0", and waits (up to 20 s)
// for its line "listening on 127.0.0.1:PORT". `port` is that port, or 0 if
// the line did not come; the process is returned either way, for its output.
inline std::unique_ptr<Process> startArchiveServer(std::vector<std::string> args, int& port)
{
    static const std::string kListening = "listening on 127.0.0.1:";
    ProcessOptions o;
    o.args = std::move(args);
    o.args.insert(o.args.end(), {"--port", "0"});
    auto server = std::make_unique<Process>(binary("archive_server"), o);
    port = 0;
    if (server->waitForOutput(kListening, Seconds(20))) {
        const std::string out = server->out();
        port = std::atoi(out.c_str() + out.find(kListening) + kListening.size());
    }
    return server;
}

} // namespace harness
