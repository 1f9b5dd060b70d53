// smilplay-modelreader: reads one model for the player, in a process of its
// own, so that a scene graph reader that crashes, loops or eats memory on a
// bad file takes only this process down.
//
//   smilplay-modelreader EXT DIR MAX_PIXELS MAX_NESTING MAX_NODE_VISITS
//
// Standard input is the model file (opened and checked by the player); EXT
// chooses the reader, DIR is where the file lies (for the files it names,
// such as textures). Standard output gets the byte 'M' and the model in the
// scene graph's binary format, or 'E' and the reason why it was refused.
// Memory is limited to 2 GB of address space; the player limits the time.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <osg/Geometry>
#include <osg/NodeVisitor>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include "media/modelCheck.h"

namespace {

int refuse(const std::string& why)
{
    std::cout << 'E' << why << std::flush;
    return 0;
}

// The old .osg format's index arrays, turned into plain arrays before the
// model is checked and written.
class FixDeprecated : public osg::NodeVisitor {
public:
    FixDeprecated() : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
    void apply(osg::Geometry& geometry) override
    {
        if (geometry.containsDeprecatedData())
            geometry.fixDeprecatedData();
    }
};

unsigned long long number(const char* s)
{
    return std::strtoull(s, nullptr, 10);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    struct rlimit memory = {2ull << 30, 2ull << 30};
    setrlimit(RLIMIT_AS, &memory);
    MediaLimits limits;
    const std::string ext = argv[1];
    const std::string dir = argv[2];
    limits.maxPixels = number(argv[3]);
    limits.maxModelNesting = unsigned(number(argv[4]));
    limits.maxModelNodeVisits = number(argv[5]);

    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension(ext);
    if (!rw)
        return refuse("no reader for ." + ext + " files");
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options;
    options->setDatabasePath(dir);

    std::string bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::istringstream in(bytes);
    osgDB::ReaderWriter::ReadResult r = rw->readNode(in, options.get());
    if (r.status() == osgDB::ReaderWriter::ReadResult::NOT_IMPLEMENTED ||
        r.status() == osgDB::ReaderWriter::ReadResult::FILE_NOT_HANDLED) {
        // A reader that reads only by name: the same open file through a
        // name of its own that carries the extension.
        char tmp[] = "/tmp/smilplay-model.XXXXXX";
        if (mkdtemp(tmp)) {
            const std::string link = std::string(tmp) + "/model." + ext;
            if (symlink("/proc/self/fd/0", link.c_str()) == 0) {
                r = rw->readNode(link, options.get());
                unlink(link.c_str());
            }
            rmdir(tmp);
        }
    }
    if (!r.validNode())
        return refuse(r.message().empty() ? "its reader found no model in it" : r.message());
    osg::ref_ptr<osg::Node> node = r.getNode();
    FixDeprecated fix;
    node->accept(fix);
    std::string why;
    if (!checkModel(node.get(), limits, why))
        return refuse(why);

    osgDB::ReaderWriter* binary = osgDB::Registry::instance()->getReaderWriterForExtension("osgb");
    if (!binary)
        return refuse("no writer for the scene graph's binary format");
    osg::ref_ptr<osgDB::Options> writeOptions = new osgDB::Options("WriteImageHint=IncludeData");
    std::ostringstream model;
    osgDB::ReaderWriter::WriteResult w = binary->writeNode(*node, model, writeOptions.get());
    if (!w.success())
        return refuse("the model could not be handed back (" + w.message() + ")");
    std::cout << 'M' << model.str() << std::flush;
    return 0;
}
