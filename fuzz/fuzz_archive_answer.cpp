// Fuzz target: the archive's answer. Arbitrary bytes stand in the result file
// tmp_query_result.xml and are expanded into presentation items twice: for a
// query element (readTmp, with its replacement and default markup; a record's
// follow-up query gets the same bytes back) and for a call-back image
// (getImageMeta). The expanded tree is printed, as the working copy would be.
#include <string>

#include <tinyxml.h>

#include "engine/archiveClient.h"
#include "fuzzCommon.h"

namespace {

std::string answer;

const char* const kQueryDocument =
    "<body><seq>"
    "<query src='&lt;search/&gt;' region='images' imageDur='3'>"
    "<replaceMedia src='r.jpg'><img region='images' src='x.jpg' dur='2'/></replaceMedia>"
    "<defaultRegion><animate attributeName='panZoom' from='0,0,100,100' to='10,10,80,80' dur='3'/>"
    "</defaultRegion></query>"
    "<par><img region='hand' src='kivi_1947.jpg' dur='24'/></par>"
    "</seq></body>";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzing::enterWorkDirectory();
    fuzzing::silenceStdout();
    SmilNet::setTransport([](const std::string&) { return answer; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    answer.assign(reinterpret_cast<const char*>(data), size);
    fuzzing::writeFile("tmp_query_result.xml", data, size);

    TiXmlDocument doc;
    doc.Parse(kQueryDocument);
    TiXmlElement* seq = doc.FirstChildElement("body")->FirstChildElement("seq");
    SmilNet::readTmp(seq->FirstChildElement("query"));

    TiXmlElement* image = seq->FirstChildElement("par")->FirstChildElement("img");
    SmilNet::getImageMeta(image);

    TiXmlPrinter printer;
    doc.Accept(&printer);
    return 0;
}
