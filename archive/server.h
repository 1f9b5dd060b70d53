// archive_server's command line and its run: the archive database (archive.h)
// behind the event-driven HTTP server of base/httpServer.h.
//
// One thread does all the network work; queries are evaluated on `threads`
// threads of their own. What clients can hold is bounded (connections, per
// client address, header and body deadlines, sizes; see httpServer.h), so
// that neither silent nor trickling clients, nor a flood of them, delay the
// screens' queries.
#pragma once

#include <optional>
#include <string>

namespace archive {

struct ServerOptions {
    std::string dbPath; // required
    std::string address = "127.0.0.1";
    int port = 20480; // 0: any free port
    std::string sampleDir; // "" = defaultSampleDir()
    int threads = 2; // threads that evaluate queries
    int connections = 4096; // held at once
    int perAddress = 64; // held at once from one client address
};

// The sample archive beside an installed program (<prefix>/bin and
// <prefix>/share/smilplay/archive/sample), else the source tree's.
std::string defaultSampleDir();

// Reads the command line into `options`. Returns the exit status when the
// program is to end at once: 0 after --help or --version (printed to
// standard output), 2 after a bad option (the reason and the usage on
// standard error); nullopt when it is to run.
std::optional<int> readServerOptions(int argc, char** argv, ServerOptions& options);

// Opens the database (filled from the sample archive when it holds nothing),
// prints "listening on ADDRESS:PORT" and serves until SIGINT or SIGTERM
// ("stopped"). Returns the exit status: 0, or 1 when the database, the
// sample archive or the address cannot be used.
int runServer(const ServerOptions& options);

} // namespace archive
