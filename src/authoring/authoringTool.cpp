/*
 * Turns a command line into one of three jobs that need no window: drawing a single frame, drawing
 * contact sheets, or listing a document's faults. runAuthoringTool parses the options, hands the
 * settings to the media and archive modules and then picks the job, whose return value is the exit
 * status. Each job sets up the search path and quiets the engine before it loads anything to draw
 * or check. The two drawing jobs get their OffscreenRenderer from a second thread, which has to
 * let go of the OpenGL context before the main thread can take it.
 */
#include "authoring/authoringTool.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <osg/Notify>
#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgViewer/Viewer>
#include <tinyxml.h>

#include "authoring/offscreenRender.h"
#include "authoring/presentationCheck.h"
#include "authoring/stillShow.h"
#include "authoring/storyboard.h"
#include "base/commandLine.h"
#include "base/installPaths.h"
#include "base/output.h"
#include "base/settings.h"
#include "base/textConvert.h"
#include "control/statusPage.h"
#include "engine/archiveClient.h"
#include "engine/smilParser.h"
#include "media/mediaLoader.h"
#include "media/xmlFile.h"

namespace {

// Printed both for a help request and, on standard error, after a wrong command line. A new option
// has to be added here, in parseOptions and in the list that runAuthoringTool passes to
// printInfoOption; the default size is repeated in Options.
const char* const kUsage =
    "usage: smilplay --render FILE --at SECONDS --out PICTURE.png [--size W×H] [--page N]\n"
    "       smilplay --storyboard FILE --out SHEET.png [--size W×H]\n"
    "       smilplay --check FILE-or-LIST\n"
    "Tools for authors; they need no display.\n"
    "  --render FILE      draws the presentation (or presentation N of a list) as the screen shows it\n"
    "                     SECONDS into the show and writes a PNG\n"
    "  --storyboard FILE  draws one frame per item switch, once its fade-in has ended, into a contact\n"
    "                     sheet with the show time and the items under each frame; a list gives one sheet\n"
    "                     per presentation: SHEET-NN-NAME.png\n"
    "  --check FILE       reports every fault of a document or list as FILE:ROW:COLUMN: message\n"
    "  --at SECONDS       the show time to draw, from the show's start\n"
    "  --out PICTURE.png  where the picture goes (a file there is replaced)\n"
    "  --size W×H         the display's size in pixels (also WxH); default 1920×1080\n"
    "  --page N           the presentation of a list that --render draws, from 0; default 0\n"
    "Exit status: 0 done (check: no fault), 1 not drawn (check: faults found), 2 wrong command line\n"
    "(check: the file could not be read).\n";

// A presentation list (its presentationList at the top level) rather than a
// document.
bool isPresentationList(const std::string& path)
{
    TiXmlDocument doc;
    // A file that cannot be loaded counts as a document, so the caller goes on and the later load
    // or check gives the reason.
    if (loadXmlFile(doc, path) != XmlFileStatus::Loaded)
        return false;
    // Only top-level elements count, and a file that has both is treated as a document.
    return doc.FirstChildElement("presentationList") && !doc.FirstChildElement("smil");
}

} // namespace

// The same path as the player's start-up makes it (Player::start and
// loadFirstPresentation in control/player.cpp): keep the two alike.
void setupAuthoringSearchPath(const std::string& path, const std::string& thumbnails)
{
    const bool isList = isPresentationList(path);
    // The scene graph searches this list from front to back, so the order of the calls below
    // decides which of two files with the same name is found. Entries are appended and stay for
    // the life of the process, so each tool calls this function once.
    osgDB::getDataFilePathList().push_back(!thumbnails.empty() ? thumbnails
                                                               : dataDirectory() + "/archive/sample/thumbnails");
    setupResourcePaths();
    // A list adds no directory of its own here; only a document's own directory is searched for
    // its media.
    if (!isList) {
        const std::string dir = getPathName(path);
        if (!dir.empty())
            osgDB::getDataFilePathList().push_back(dir);
    }
    osgDB::getDataFilePathList().push_back(dataDirectory());
}

namespace {

void writeError(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// The engine's and the scene graph's lines while a tool runs: not printed,
// apart from warnings and errors, which go to standard error at once (an
// archive that cannot be reached ends the program right after its line).
class EngineLines : public osg::NotifyHandler {
public:
    explicit EngineLines(bool showProblems) : showProblems_(showProblems) {}
    void notify(osg::NotifySeverity severity, const char* message) override
    {
        // Lower severities are the graver ones in the scene graph (FATAL is below WARN, NOTICE
        // above it), so this keeps warnings and everything worse.
        if (severity <= osg::WARN)
            line(message);
    }
    // Both sources end here: notify for the scene graph and the output tap for the engine. One
    // text may hold several lines, and each is judged by itself, so a problem between two ordinary
    // lines is still written and the ordinary ones are dropped.
    void line(const std::string& text)
    {
        if (!showProblems_)
            return;
        std::string::size_type start = 0;
        while (start < text.size()) {
            std::string::size_type end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string one = text.substr(start, end - start);
            // The timeline's "Unidentified node!" lines stand for markup that
            // --check reports with its place (and for the leftovers of an
            // archive query, which are no fault).
            if (!one.empty() && isProblemLine(one) && one.find("Unidentified node!") == std::string::npos)
                writeError("warning: " + one);
            // Steps over the newline. For text without a final newline, end is the size, so start
            // goes one past it and the loop stops.
            start = end + 1;
        }
    }

private:
    bool showProblems_;
};

// Has to run before a RendererStart is made, so that the handler is in place when the second
// thread begins to use the scene graph. The check passes false, because its report already names
// the faults; the drawing tools pass true.
void quietEngine(bool showProblems)
{
    osg::ref_ptr<EngineLines> lines = new EngineLines(showProblems);
    osg::setNotifyHandler(lines.get());
    // The lambda keeps its own reference to the handler, so the object outlives this function for
    // as long as the tap is set.
    setOutputTap([lines](OutputStream, const std::string& text) { lines->line(text); });
    setOutputMuted(true);
}

// Samples per pixel: as the player's window has them, none unless the scene
// graph's OSG_MULTI_SAMPLES asks for some.
int frameSamples()
{
    // Text that is no number gives 0 through atoi, and a negative number is raised to 0, so the
    // renderer is never asked for fewer than none.
    if (const char* samples = std::getenv("OSG_MULTI_SAMPLES"))
        return std::max(0, std::atoi(samples));
    return 0;
}

struct Options {
    std::string mode; // "--render", "--storyboard", "--check"
    std::string file, out;
    // Needed because 0 is a valid show time: the value of `at` alone cannot tell whether --at was
    // given.
    bool atGiven = false;
    double at = 0.0;
    int width = 1920, height = 1080;
    int page = 0;
    std::string thumbnails; // the setting SMILPLAY_THUMBNAILS
};

// Writes seconds before testing it, so after a false return it may hold a refused value;
// parseOptions gives up at that point and the value is not used.
bool parseSeconds(const char* text, double& seconds)
{
    char* end = nullptr;
    seconds = std::strtod(text, &end);
    if (end == text)
        return false;
    // "5s" as 5 seconds, as the presentations read times.
    if (*end == 's')
        ++end;
    // Nothing may follow the number or its one \"s\": \"12.5\" and \"12.5s\" pass, while \"12.5
    // s\" and \"5ss\" fail. strtod also accepts \"inf\" and \"nan\", which isfinite turns away.
    return *end == '\0' && std::isfinite(seconds) && seconds >= 0.0;
}

// False, with the reason, for a command line the tools do not take.
bool parseOptions(int argc, char** argv, Options& o, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves i onto it, so that the loop does not read
        // the value as an option. When the option is the last argument, it sets error instead.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--render" || arg == "--storyboard" || arg == "--check") {
            // The same tool named twice is refused here too, since mode is already set.
            if (!o.mode.empty()) {
                error = o.mode + " and " + arg + " cannot go together";
                return false;
            }
            o.mode = arg;
            if (!value(o.file))
                return false;
        } else if (arg == "--at") {
            if (!value(v))
                return false;
            if (!parseSeconds(v.c_str(), o.at)) {
                error = "--at " + v + " is no show time (seconds, 0 or more)";
                return false;
            }
            o.atGiven = true;
        } else if (arg == "--out") {
            if (!value(o.out))
                return false;
        } else if (arg == "--size") {
            if (!value(v))
                return false;
            if (!parseFrameSize(v.c_str(), o.width, o.height)) {
                error = "--size " + v + " is no size (W×H or WxH, 1 to 16384 pixels a side, 8192×8192 in all)";
                return false;
            }
        } else if (arg == "--page") {
            if (!value(v))
                return false;
            char* end = nullptr;
            const long page = std::strtol(v.c_str(), &end, 10);
            // The test for empty text is needed because strtol leaves end at the terminating zero
            // there, just as after a good number. A number too large for long comes back as the
            // largest long and fails the upper limit, which also keeps the cast to int in range.
            if (v.empty() || *end != '\0' || page < 0 || page > 1000000) {
                error = "--page " + v + " is no presentation number (0 or more)";
                return false;
            }
            o.page = static_cast<int>(page);
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    // These rules wait until the loop is over, so the options may come in any order. The file is
    // set only together with a mode, so past this test mode is one of the three tools.
    if (o.file.empty()) {
        error = o.mode + " needs a file";
        return false;
    }
    if (o.mode == "--render" && !o.atGiven) {
        error = "--render needs --at SECONDS";
        return false;
    }
    if (o.mode != "--check" && o.out.empty()) {
        error = o.mode + " needs --out PICTURE.png";
        return false;
    }
    if (o.mode == "--check" && !o.out.empty()) {
        error = "--check writes no picture (no --out)";
        return false;
    }
    return true;
}

// Standard output gets only the fault lines, which another program can read; the summary and the
// unreadable-file message go to standard error.
int runCheck(const Options& o)
{
    setupAuthoringSearchPath(o.file, o.thumbnails);
    quietEngine(false);
    const CheckReport report = checkPresentationFile(o.file);
    if (!report.readable) {
        writeError("smilplay --check: cannot read " + o.file + ": " + report.reason);
        return 2;
    }
    for (const CheckFault& fault : report.faults)
        std::printf("%s\n", faultLine(fault).c_str());
    // Flushed before the summary is written, so that the faults come first when both streams go to
    // the same place.
    std::fflush(stdout);
    const size_t n = report.faults.size(), d = report.documents.size();
    writeError("smilplay --check: " + (n == 0 ? std::string("no faults") : std::to_string(n) + (n == 1 ? " fault" : " faults")) +
               " in " + std::to_string(d) + (d == 1 ? " presentation" : " presentations"));
    return checkExitStatus(report);
}

// The renderer, made on a thread of its own while the caller loads the show
// (opening the OpenGL context takes about as long as loading a show).
class RendererStart {
public:
    explicit RendererStart(const Options& o) : mode_(o.mode)
    {
        // Copied into locals and captured by value, because the thread may still be running after
        // the constructor and its reference to the options are gone.
        const int width = o.width, height = o.height, samples = frameSamples();
        thread_ = std::thread([this, width, height, samples] {
            renderer_ = OffscreenRenderer::create(width, height, samples, error_);
            // An OpenGL context can be current on only one thread at a time, so it is released
            // here; otherwise makeCurrent in take would fail.
            if (renderer_)
                renderer_->release();
        });
    }
    ~RendererStart()
    {
        // Covers a caller that returns before take, as runRender does when the show does not load.
        // Destroying a thread that is still joinable would end the program.
        if (thread_.joinable())
            thread_.join();
    }
    // The renderer, current on this thread; null (with the reason written)
    // when there is none.
    std::unique_ptr<OffscreenRenderer> take()
    {
        // The join is also what makes renderer_ and error_ readable here: the thread writes them
        // without a lock. It allows take to be called only once, since a second join would throw.
        thread_.join();
        if (renderer_ && !renderer_->makeCurrent()) {
            renderer_.reset();
            error_ = "the OpenGL context cannot be used on the main thread";
        }
        if (!renderer_)
            writeError("smilplay " + mode_ + ": cannot draw without a display: " + error_);
        // renderer_ is a member, not a local, so the move has to be written out; a unique_ptr
        // cannot be copied.
        return std::move(renderer_);
    }

private:
    std::string mode_;
    std::unique_ptr<OffscreenRenderer> renderer_;
    std::string error_;
    std::thread thread_;
};

int runRender(const Options& o)
{
    const bool list = isPresentationList(o.file);
    setupAuthoringSearchPath(o.file, o.thumbnails);
    quietEngine(true);
    // Started before the show loads so that the two run side by side; take below waits for
    // whichever part of the renderer is left.
    RendererStart start(o);

    StillShow show(static_cast<unsigned int>(o.width), static_cast<unsigned int>(o.height));
    std::string problem;
    if (!(list ? show.loadList(o.file, o.page, problem) : show.loadDocument(o.file, problem))) {
        writeError("smilplay --render: nothing to draw: " + problem);
        return 1;
    }
    std::unique_ptr<OffscreenRenderer> renderer = start.take();
    if (!renderer)
        return 1;
    // Fails for a time the show does not reach, and the message then gives the show's length.
    if (!show.moveTo(o.at)) {
        writeError("smilplay --render: the show lasts " + convertToString(show.duration()) + " s: there is no show time " +
                   convertToString(static_cast<float>(o.at)) + " s");
        return 1;
    }
    renderer->viewer().setSceneData(show.root());
    osg::ref_ptr<osg::Image> picture = renderer->drawFrame(show.simulationTime());
    std::string error;
    if (!writePng(*picture, o.out, error)) {
        writeError("smilplay --render: cannot write " + o.out + ": " + error);
        return 1;
    }
    std::printf("%s: %d x %d, show time %s of %s\n", o.out.c_str(), o.width, o.height, showTimeText(o.at).c_str(),
                showTimeText(show.duration()).c_str());
    return 0;
}

// The sheet of presentation `index` of a list: SHEET-NN-NAME.png.
std::string sheetName(const std::string& out, size_t index, const std::string& document)
{
    const std::string ext = osgDB::getFileExtensionIncludingDot(out);
    const std::string base = ext.empty() ? out : out.substr(0, out.size() - ext.size());
    char number[16];
    // At least two digits: with --out sheet.png, entry 3 named shows/intro.smil becomes
    // sheet-03-intro.png, and entry 120 keeps its three digits. An --out without an extension gets
    // .png.
    std::snprintf(number, sizeof number, "%02zu", index);
    return base + "-" + number + "-" + osgDB::getStrippedName(document) + (ext.empty() ? ".png" : ext);
}

// One presentation's storyboard; false when it could not be drawn.
bool storyboardOf(OffscreenRenderer& renderer, const Options& o, bool list, int page, const std::string& out)
{
    StillShow show(static_cast<unsigned int>(o.width), static_cast<unsigned int>(o.height));
    std::string problem;
    if (!(list ? show.loadList(o.file, page, problem) : show.loadDocument(o.file, problem))) {
        writeError("smilplay --storyboard: nothing to draw: " + problem);
        return false;
    }
    const std::vector<StillShow::Switch> switches = show.switches();
    const std::vector<StoryboardFrame> frames = storyboardFrames(switches);
    // Counts switches, not frames, since one frame can carry several items. With two frames of 3
    // and 1 items out of 10 switches, shown is 4 and the last message reports 6 as not drawn.
    size_t shown = 0;
    for (const StoryboardFrame& frame : frames)
        shown += frame.items.size();
    std::string error;
    osg::ref_ptr<osg::Image> sheet = drawStoryboard(show, renderer, frames, error);
    if (!sheet) {
        writeError("smilplay --storyboard: " + show.parser().getFileName() + ": " + error);
        return false;
    }
    if (!writePng(*sheet, out, error)) {
        writeError("smilplay --storyboard: cannot write " + out + ": " + error);
        return false;
    }
    std::printf("%s: %zu frame%s of %s (%s)\n", out.c_str(), frames.size(), frames.size() == 1 ? "" : "s",
                show.parser().getFileName().c_str(), showTimeText(show.duration()).c_str());
    for (size_t i = 0; i < frames.size(); ++i) {
        std::vector<std::string> caption = frameCaption(frames[i]);
        std::string items;
        // Entry 0 of the caption is the time, printed separately below, so the items begin at 1
        // and the comma at 2.
        for (size_t k = 1; k < caption.size(); ++k)
            items += (k > 1 ? ", " : "") + caption[k];
        std::printf("  frame %zu at %s: %s\n", i + 1, caption[0].c_str(), items.c_str());
    }
    if (shown < switches.size())
        std::printf("  (a sheet holds %zu frames: the %zu switches after %s are not drawn)\n", kMaxFrames,
                    switches.size() - shown, showTimeText(frames.back().time).c_str());
    std::fflush(stdout);
    return true;
}

int runStoryboard(const Options& o)
{
    const bool list = isPresentationList(o.file);
    setupAuthoringSearchPath(o.file, o.thumbnails);
    quietEngine(true);
    RendererStart start(o);
    // Taken at once, unlike in runRender: one renderer serves all the sheets, and no show is
    // loaded if there is none.
    std::unique_ptr<OffscreenRenderer> renderer = start.take();
    if (!renderer)
        return 1;
    if (!list)
        return storyboardOf(*renderer, o, false, 0, o.out) ? 0 : 1;

    // The list's entries, as the player numbers them.
    StillShow entries(static_cast<unsigned int>(o.width), static_cast<unsigned int>(o.height));
    // This show only reads the list. storyboardOf loads each presentation into a StillShow of its
    // own, using the map's key as the page.
    entries.parser().readFileList(o.file);
    const std::map<int, std::string> files = entries.parser().getFileList();
    if (files.empty()) {
        writeError("smilplay --storyboard: nothing to draw: no presentation in " + o.file);
        return 1;
    }
    bool all = true;
    // storyboardOf stands left of && on purpose: with `all` first, one failed presentation would
    // keep the later ones from being drawn. One failure still makes the exit status 1.
    for (const auto& entry : files)
        all = storyboardOf(*renderer, o, true, entry.first, sheetName(o.out, static_cast<size_t>(entry.first), entry.second)) &&
            all;
    return all ? 0 : 1;
}

} // namespace

bool parseFrameSize(const char* text, int& width, int& height)
{
    if (!text)
        return false;
    const std::string s = text;
    // The sign takes two bytes in UTF-8, hence skip: in \"1920×1080\" cut is 4 and the height
    // starts at 6, in \"1920x1080\" at 5.
    size_t cut = s.find("\xC3\x97"); // ×
    size_t skip = 2;
    if (cut == std::string::npos) {
        cut = s.find_first_of("xX");
        skip = 1;
    }
    if (cut == std::string::npos || cut == 0 || cut + skip >= s.size())
        return false;
    auto whole = [](const std::string& part, int& out) {
        // Five digits are enough for 16384 and keep atoi from overflowing. The digit test also
        // refuses signs, spaces and a second separator, as in \"10x20x30\".
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out = std::atoi(part.c_str());
        return out >= 1 && out <= 16384;
    };
    int w = 0, h = 0;
    if (!whole(s.substr(0, cut), w) || !whole(s.substr(cut + skip), h))
        return false;
    // A frame, with its samples, is held in memory whole several times.
    if (static_cast<long long>(w) * h > kMaxFramePixels)
        return false;
    // Assigned only after every test, so a refused text leaves the caller's size as it was.
    width = w;
    height = h;
    return true;
}

bool isAuthoringCommand(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--render") || !std::strcmp(argv[i], "--storyboard") || !std::strcmp(argv[i], "--check"))
            return true;
    return false;
}

int runAuthoringTool(int argc, char** argv)
{
    // Comes before parsing, so that a request for information does not need an otherwise complete
    // command line.
    if (printInfoOption(argc, argv, "smilplay", kUsage,
                        {"--render", "--storyboard", "--check", "--at", "--out", "--size", "--page"}))
        return 0;
    Options o;
    std::string error;
    if (!parseOptions(argc, argv, o, error)) {
        writeError("smilplay: " + error);
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The player's settings, read as the player reads them (SMILPLAY_ARCHIVE
    // and its cache, the media limits, the thumbnails directory); a bad value
    // gets its line, and its default is used.
    const Settings settings = readSettings(kSmilplay);
    for (const std::string& line : settings.problems)
        writeError(line);
    // Both modules get their settings before a tool starts, because the tools load media and
    // documents as soon as they run.
    setMediaSettings(settings.media);
    SmilNet::setSettings(settings.archive);
    o.thumbnails = settings.thumbnails;
    if (o.mode == "--check")
        return runCheck(o);
    if (o.mode == "--render")
        return runRender(o);
    return runStoryboard(o);
}
