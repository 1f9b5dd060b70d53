// Fuzz target: a presentation list read from arbitrary bytes.
#include <osg/Group>
#include <osg/Notify>
#include <osg/ref_ptr>

#include "fuzzCommon.h"
#include "smilParser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzing::enterWorkDirectory();
    fuzzing::silenceStdout();
    osg::setNotifyLevel(osg::FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::writeFile("list.xml", data, size);

    osg::ref_ptr<osg::Group> root = new osg::Group;
    osg::ref_ptr<PresentationParser> parser = new PresentationParser(root.get(), 640, 360);
    parser->readFileList("list.xml");
    // Every index the list gave must name a document.
    const auto& files = parser->getFileList();
    int expected = 0;
    for (const auto& entry : files) {
        if (entry.first != expected++ || entry.second.empty())
            __builtin_trap();
    }
    return 0;
}
