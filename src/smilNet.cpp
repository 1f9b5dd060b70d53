// The archive client and the expansion of its answers into presentation items.
//
// makeQuery() sends one query document as the form field "xml" of an HTTP
// POST and stores the answer body in tmp_query_result.xml; every reader below
// loads that file right after the query it depends on. The expansion builds
// ordinary par / seq / img / text elements into the presentation tree.
#include "smilNet.h"

#include <atomic>
#include <chrono>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <curl/curl.h>
#include <tinyxml.h>

#include "func.h"

namespace {

const char* const kResultFile = "tmp_query_result.xml";
const char* const kEndpointPath = "/orv_test/rurozev/server/xmlin.php";
const char* const kDefaultArchive = "localhost";
const char* const kDefaultImageRegion = "images";
const char* const kNoteRegion = "ORV_imageNote";
const char* const kRecordRegion = "ORV_recordName";
const double kDefaultConnectTimeout = 5.0; // seconds
const double kDefaultTransferTimeout = 30.0; // seconds

// The answer body being received; empty between queries.
std::string& buffer()
{
    static std::string b;
    return b;
}

// The transfer library's description of the last failure.
char errorBuffer[CURL_ERROR_SIZE] = {0};

SmilNet::Transport& transport()
{
    static SmilNet::Transport t;
    return t;
}

size_t writer(char* data, size_t size, size_t nmemb, std::string* target)
{
    if (!target)
        return 0; // aborts the transfer
    target->append(data, size * nmemb);
    return size * nmemb;
}

std::string archiveAddress()
{
    const char* v = std::getenv("SMILPLAY_ARCHIVE");
    if (v && *v)
        return v;
    return kDefaultArchive;
}

// A positive number of seconds from the environment, or the default.
double secondsSetting(const char* name, double fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    float s = convertToFloat(v);
    return (std::isfinite(s) && s > 0.0f) ? s : fallback;
}

long milliseconds(double seconds)
{
    double ms = std::ceil(seconds * 1000.0);
    return ms > 2147483647.0 ? 2147483647L : static_cast<long>(ms);
}

void storeAnswer(const std::string& body)
{
    std::ofstream out(kResultFile, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

// Text put into a query document as element text or attribute value: the five
// markup characters escaped, so that a value cannot end its element or
// attribute early and change the query.
std::string escapeXml(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// Seconds as written into `dur`: the fraction dropped (2.9 -> 2, -1.5 -> -1),
// without the undefined behaviour of casting a huge float to int.
std::string wholeSeconds(float seconds)
{
    if (!std::isfinite(seconds))
        return "0";
    double whole = std::trunc(static_cast<double>(seconds)) + 0.0; // +0.0 turns -0 into 0
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", whole);
    return text;
}

std::string attributeText(const TiXmlNode* node, const char* name)
{
    const TiXmlElement* e = node ? node->ToElement() : nullptr;
    return convertToString(e ? e->Attribute(name) : nullptr);
}

float attributeNumber(const TiXmlNode* node, const char* name)
{
    const TiXmlElement* e = node ? node->ToElement() : nullptr;
    return convertToFloat(e ? e->Attribute(name) : nullptr);
}

// Region and image duration of a query element: "images" and 2 seconds unless
// the author says otherwise.
std::string targetRegion(const TiXmlNode* queryNode)
{
    std::string region = attributeText(queryNode, "region");
    return region.empty() ? kDefaultImageRegion : region;
}

float imageDuration(const TiXmlNode* queryNode, const char* attribute)
{
    float d = attributeNumber(queryNode, attribute);
    return d == 0.0f ? 2.0f : d;
}

// The answer now in the result file. A missing, empty or malformed file counts
// as an answer without findings, also when the parser got part of it.
// An answer nested absurdly deep, which would overflow the stack of the
// reader, counts as one without findings too.
TiXmlElement* loadResults(TiXmlDocument& doc)
{
    const XmlFileStatus status = loadXmlFile(doc, kResultFile);
    if (status == XmlFileStatus::TooDeep)
        printLine("Archive answer nested too deeply (more than ", kMaxXmlNesting, " levels), ignored");
    if (status != XmlFileStatus::Loaded)
        return nullptr;
    return doc.FirstChildElement("results");
}

TiXmlElement* appendElement(TiXmlNode* parent, const char* name)
{
    return parent->LinkEndChild(new TiXmlElement(name))->ToElement();
}

void appendText(TiXmlElement* element, const std::string& text)
{
    if (!text.empty())
        element->LinkEndChild(new TiXmlText(text));
}

// The replacement elements of one query element; the list owns them and the
// builders insert copies, so a file name that several findings share gets a
// copy at each place.
struct ReplacementList {
    SmilNet::rList items;
    ReplacementList() = default;
    ReplacementList(const ReplacementList&) = delete;
    ReplacementList& operator=(const ReplacementList&) = delete;
    ~ReplacementList()
    {
        for (auto& item : items)
            delete item.second;
    }
    void put(const std::string& key, TiXmlNode* node)
    {
        auto it = items.find(key);
        if (it != items.end()) {
            delete it->second;
            it->second = node;
        } else {
            items[key] = node;
        }
    }
};

} // namespace

namespace {
std::atomic<long long> lastAnswerMs{0};

void answerArrived()
{
    printLine("www ok");
    lastAnswerMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}
} // namespace

SmilNet::~SmilNet() = default;

long long SmilNet::lastAnswerTime()
{
    return lastAnswerMs.load();
}

void SmilNet::setTransport(Transport t)
{
    transport() = std::move(t);
}

void SmilNet::makeQuery(std::string queryStr)
{
    printLine("sending query: ", queryStr);

    if (transport()) {
        buffer() = transport()(queryStr);
        answerArrived();
        storeAnswer(buffer());
        buffer().clear();
        return;
    }

    CURL* curl = curl_easy_init();
    if (!curl)
        return;

    // The query goes as the value of the form field "xml", percent-encoded, so
    // that "&", "+" and "%" in it reach the server as written.
    std::string body = "xml=";
    char* escaped = curl_easy_escape(curl, queryStr.data(), static_cast<int>(queryStr.size()));
    if (escaped) {
        body += escaped;
        curl_free(escaped);
    }

    const std::string url = std::string("http://") + archiveAddress() + kEndpointPath;
    errorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // Plain HTTP only, and bounded in time: a silent server must not hold the
    // player for ever. No signals: the player runs other threads.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     milliseconds(secondsSetting("SMILPLAY_ARCHIVE_CONNECT_TIMEOUT", kDefaultConnectTimeout)));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     milliseconds(secondsSetting("SMILPLAY_ARCHIVE_TIMEOUT", kDefaultTransferTimeout)));

    CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        const char* text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
        std::cout << "Error: [" << static_cast<int>(result) << "] - " << text;
        std::cout.flush();
        curl_easy_cleanup(curl);
        buffer().clear();
        std::exit(-1);
    }
    answerArrived();
    curl_easy_cleanup(curl);

    storeAnswer(buffer());
    buffer().clear();
}

void SmilNet::readTmp(TiXmlNode* node)
{
    if (!node)
        return;

    ReplacementList replacements;
    TiXmlElement* child = node->FirstChildElement("replaceMedia");
    while (child) {
        TiXmlElement* following = child->NextSiblingElement("replaceMedia");
        std::string src = convertToString(child->Attribute("src"));
        if (!src.empty()) {
            TiXmlNode* copy = child->Clone();
            copy->SetValue("seq");
            replacements.put(src, copy);
            node->RemoveChild(child);
        }
        child = following;
    }

    TiXmlDocument answer;
    TiXmlElement* results = loadResults(answer);
    const std::string region = targetRegion(node);
    const float imageDur = imageDuration(node, "imageDur");
    if (!results)
        return;

    for (TiXmlNode* finding = results->FirstChild(); finding; finding = finding->NextSibling()) {
        TiXmlElement* e = finding->ToElement();
        if (!e)
            continue;
        if (e->ValueStr() == "Creation") {
            createImageNode(e, node, region, imageDur, replacements.items, node);
        } else if (e->ValueStr() == "Digital_Image") {
            continue;
        } else {
            // A record: its images come from a follow-up query; the answer
            // being walked stays in memory while the result file is replaced.
            TiXmlElement* par = appendElement(node, "par");
            TiXmlElement* seq = appendElement(par, "seq");
            std::string id = convertToString(e->Attribute("id"));
            makeQuery("<search><Creation><has_created><Digital_Image><represents><CRM_Entity id='" + escapeXml(id) +
                      "' /></represents></Digital_Image></has_created></Creation>" +
                      "<result has_time-span='start_year'>" +
                      "<has_created is_identified_by='filename' has_note='message' />" + "</result></search>");
            float sum = createImageNodes(node, replacements.items, seq);
            TiXmlElement* caption = appendElement(par, "text");
            caption->SetAttribute("region", kRecordRegion);
            caption->SetAttribute("dur", wholeSeconds(sum));
            appendText(caption, convertToString(e->Attribute("name")));
        }
    }
}

float SmilNet::createImageNodes(TiXmlNode* queryNode, rList l, TiXmlNode* seqNode)
{
    const std::string region = targetRegion(queryNode);
    const float imageDur = imageDuration(queryNode, "imageDur");

    TiXmlDocument answer;
    TiXmlElement* results = loadResults(answer);
    if (!results)
        return 0.0f;

    float sum = 0.0f;
    for (TiXmlElement* finding = results->FirstChildElement("Creation"); finding;
         finding = finding->NextSiblingElement("Creation"))
        sum += createImageNode(finding, queryNode, region, imageDur, l, seqNode);
    return sum;
}

float SmilNet::createImageNode(TiXmlNode* resNode, TiXmlNode* queryNode, std::string defRegion, float imageDur,
                               rList replaceList, TiXmlNode* seqNode)
{
    if (!resNode || !seqNode)
        return 0.0f;
    const std::string year = attributeText(resNode, "start_year");
    const std::string extension = attributeText(resNode, "start_extension");

    TiXmlElement* created = resNode->FirstChildElement("has_created");
    TiXmlElement* image = created ? created->FirstChildElement("Digital_Image") : nullptr;
    if (!image)
        return 0.0f;

    TiXmlElement* par = appendElement(seqNode, "par");
    std::string file = convertToString(image->Attribute("filename"));
    if (file.empty())
        return 0.0f;
    file += ".jpg";
    printLine(file);

    auto replacement = replaceList.find(file);
    if (replacement == replaceList.end()) {
        TiXmlElement* img = appendElement(par, "img");
        img->SetAttribute("src", file);
        img->SetAttribute("region", defRegion);
        img->SetAttribute("dur", wholeSeconds(imageDur));
        createNoteNode(image, par, imageDur, year, extension);
        TiXmlElement* defaults = queryNode ? queryNode->FirstChildElement("defaultRegion") : nullptr;
        if (defaults)
            for (const TiXmlNode* c = defaults->FirstChild(); c; c = c->NextSibling())
                img->InsertEndChild(*c);
    } else if (replacement->second) {
        seqNode->InsertEndChild(*replacement->second);
    }
    return imageDur;
}

void SmilNet::createNoteNode(TiXmlNode* imgNode, TiXmlNode* parNode, float imageDur, std::string imgDate,
                             std::string imgDateExt)
{
    if (!imgNode || !parNode)
        return;
    printLine(imgNode->ValueStr());

    std::string note = attributeText(imgNode, "message") + " (" + imgDate + (imgDateExt.empty() ? ")" : "-luku)");
    TiXmlElement* text = appendElement(parNode, "text");
    text->SetAttribute("region", kNoteRegion);
    text->SetAttribute("dur", wholeSeconds(imageDur));
    appendText(text, note);
}

void SmilNet::getImageMeta(TiXmlNode* imgNode)
{
    if (!imgNode)
        return;
    std::string name = attributeText(imgNode, "src");
    std::string::size_type jpg = name.find(".jpg");
    if (jpg != std::string::npos)
        name.erase(jpg, 4);
    const float dur = imageDuration(imgNode, "dur");

    makeQuery("<search><Creation><has_created><Digital_Image><is_identified_by><filename>" + escapeXml(name) +
              "</filename></is_identified_by></Digital_Image>" + "</has_created></Creation>" +
              "<result has_time-span='start_year'>" + "<has_created has_note='message' />" + "</result></search>");

    TiXmlDocument answer;
    TiXmlElement* results = loadResults(answer);
    TiXmlElement* creation = results ? results->FirstChildElement("Creation") : nullptr;
    TiXmlElement* created = creation ? creation->FirstChildElement("has_created") : nullptr;
    TiXmlElement* image = created ? created->FirstChildElement("Digital_Image") : nullptr;
    if (!image || !imgNode->Parent())
        return;
    createNoteNode(image, imgNode->Parent(), dur, attributeText(creation, "start_year"),
                   attributeText(creation, "start_extension"));
}
