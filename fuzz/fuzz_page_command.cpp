// Fuzz target: one page command text, as the page command server hands it
// over (zero-terminated).
#include <cstring>
#include <vector>

#include "control/pageControl.h"
#include "fuzzCommon.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzing::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    netCommandParser(text.data());
    return 0;
}
