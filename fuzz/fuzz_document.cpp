// Fuzz target: a presentation document read from arbitrary bytes and loaded
// the way the player switches to it (stop, clear, load, start), then one show
// update. Loading runs the archive expansion, the layout with its region
// objects, the timeline with every region's parse, and the working copy
// tmp/tmp.smil. There is no window: the scene is built but never drawn.
// Archive queries are answered by a canned answer instead of the network.
#include <osg/Group>
#include <osg/Notify>
#include <osg/ref_ptr>
#include <osgDB/FileUtils>

#include "base/installPaths.h"
#include "engine/archiveClient.h"
#include "engine/smilParser.h"
#include "fuzzCommon.h"

namespace {

// One finding of each kind: a picture found directly and a record, whose
// follow-up query gets the same answer back.
const char* const kCannedAnswer = "<results>"
                                  "<Creation start_year='1938' start_extension='s'><has_created>"
                                  "<Digital_Image filename='checker' message='Checker board'/></has_created></Creation>"
                                  "<CRM_Entity id='7' name='Koli'/>"
                                  "<Digital_Image filename='skipped'/>"
                                  "</results>";

std::string documentPath;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzing::enterWorkDirectory();
    fuzzing::silenceStdout();
    // The regions' progress lines go to the notification stream (standard
    // error); keep it for real trouble only.
    osg::setNotifyLevel(osg::FATAL);
    setupResourcePaths();
    // Media named like the examples ("examples/images/checker.jpg") are
    // found through the data path, so inputs can reach the real readers.
    osgDB::getDataFilePathList().push_back(SMIL_SOURCE_DIR);
    osgDB::getDataFilePathList().push_back(std::string(SMIL_SOURCE_DIR) + "/examples/images");
    SmilNet::setTransport([](const std::string&) { return std::string(kCannedAnswer); });
    documentPath = "input.smil";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::writeFile(documentPath, data, size);

    osg::ref_ptr<osg::Group> root = new osg::Group;
    osg::ref_ptr<PresentationParser> parser = new PresentationParser(root.get(), 640, 360);
    parser->insert2FileList(documentPath);
    parser->load(0);
    parser->update();
    parser->stop();
    parser->clear();
    return 0;
}
