// archive_server: a small archive database that answers the player's archive
// queries over HTTP.
//
//   archive_server --db FILE [--listen ADDRESS] [--port N] [--sample DIR] [--threads N]
//                  [--connections N] [--per-address N]
//
// FILE is an SQLite database, created and filled from the sample archive
// (DIR/archive.xml) when it holds no images and no entities yet. The server
// answers POST requests on the player's fixed path; the form field "xml" holds
// the query document (see archive.h for the language). It prints "listening
// on ADDRESS:PORT" when ready and one line per request; SIGINT or SIGTERM stop
// it. The server and its set-up are in server.cpp.
#include <optional>

#include "server.h"

int main(int argc, char** argv)
{
    archive::ServerOptions options;
    if (std::optional<int> status = archive::readServerOptions(argc, argv, options))
        return *status;
    return archive::runServer(options);
}
