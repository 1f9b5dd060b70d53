// Fuzz target: one message as the MQTT client receives it from the broker.
// The first byte chooses what it is read as: a page command payload (its
// text form read back must give the same command) or a screen's status
// (the lead election takes it, and still elects a valid name).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/groupControl.h"
#include "fuzzCommon.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzing::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        PageCommand command;
        if (parsePageCommand(payload, command)) {
            PageCommand again;
            if (!parsePageCommand(pageCommandText(command), again) || again.page != command.page ||
                again.timed != command.timed || again.atUnixMs != command.atUnixMs)
                std::abort();
        }
    } else {
        LeadElection election("m", "hall");
        election.statusOf("a", payload, 1000000);
        election.statusOf("z", payload, 1000000);
        const std::string lead = election.lead(1000000);
        if (!validTopicName(lead))
            std::abort();
        bool online = false;
        std::string group;
        int64_t at = 0;
        if (readStatusFields(payload, online, group, at) && !group.empty() && !validTopicName(group))
            std::abort();
    }
    return 0;
}
