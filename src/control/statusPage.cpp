#include "control/statusPage.h"

#include <sys/socket.h>

#include <cstdio>
#include <ctime>
#include <sstream>

#include <osg/GL>
#include <osg/RenderInfo>
#include <osgDB/Registry>

#include "base/frameLoop.h"
#include "base/output.h"
#include "base/textConvert.h"
#include "control/pageControl.h"
#include "engine/archiveClient.h"

namespace {

// Three decimals at all times, so 12.5 becomes 12.500; snprintf cuts at the buffer's end instead
// of running past it.
std::string jsonNumber(double value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    return buf;
}

HttpAnswer textAnswer(int status, const std::string& body, const std::string& type = "text/plain")
{
    HttpAnswer a;
    a.status = status;
    a.contentType = type;
    a.body = body;
    return a;
}

// The N of "/page/N": 1 to 9 digits.
bool pageFromPath(const std::string& path, std::string& digits)
{
    const std::string prefix = "/page/";
    // compare looks at no more characters than the path has, so a shorter path such as "/pa" just
    // fails to match.
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    digits = path.substr(prefix.size());
    // Nine digits give at most 999999999, which fits an int, so the std::stoi in answer() cannot
    // throw. "/page/" alone and "/page/-1" are refused here.
    return !digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

// ------------------------------------------------------------ StatusBoard

StatusBoard::StatusBoard() : started_(std::chrono::steady_clock::now()) {}

void StatusBoard::publish(const StatusSnapshot& snapshot, bool drawn)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Comparing first spares the string copy under the lock on passes where the file is unchanged.
    if (snapshot_.presentation != snapshot.presentation)
        snapshot_.presentation = snapshot.presentation;
    snapshot_.shown = snapshot.shown;
    snapshot_.presentations = snapshot.presentations;
    snapshot_.showTime = snapshot.showTime;
    snapshot_.showDuration = snapshot.showDuration;
    snapshot_.running = snapshot.running;
    snapshot_.showStartedUnixMs = snapshot.showStartedUnixMs;
    if (drawn)
        frames_.push_back(now);
    // Times are appended in order, so the oldest is in front and the loop may end at the first
    // recent one. It runs on passes without a drawing too, which keeps the queue to about five
    // seconds of frames.
    while (!frames_.empty() && now - frames_.front() > std::chrono::duration<double>(kRateWindow))
        frames_.pop_front();
}

void StatusBoard::recordLine(const std::string& line)
{
    // Tested before the lock is taken, so ordinary output lines never wait for the mutex.
    if (!isProblemLine(line))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.push_back(line);
    while (problems_.size() > kProblemLines)
        problems_.pop_front();
}

StatusSnapshot StatusBoard::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

int StatusBoard::presentations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_.presentations;
}

// Copies what it needs inside the lock and formats after it, so that building the text does not
// delay publish. The page comes from the caller and the rest of the show's state from the last
// snapshot, so "page" and "shown" may differ.
std::string StatusBoard::statusJson(int page) const
{
    StatusSnapshot s;
    std::deque<std::string> problems;
    double fps = 0.0;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = snapshot_;
        problems = problems_;
        // Frames within the window up to now; a loop that stopped drawing
        // shows a falling rate.
        size_t recent = 0;
        for (auto t : frames_)
            if (now - t <= std::chrono::duration<double>(kRateWindow))
                ++recent;
        // Early on the divisor is the time since the start: 60 frames after 2 seconds give 60 / 2
        // = 30, where the full window would give 12.
        const double span = std::min(kRateWindow, std::chrono::duration<double>(now - started_).count());
        fps = span > 0.0 ? static_cast<double>(recent) / span : 0.0;
    }
    const double uptime = std::chrono::duration<double>(now - started_).count();
    const long long archive = SmilNet::lastAnswerTime();

    std::ostringstream out;
    out << "{\"page\":" << page << ",\"shown\":" << s.shown << ",\"presentations\":" << s.presentations
        << ",\"presentation\":" << jsonQuoted(s.presentation) << ",\"running\":" << (s.running ? "true" : "false")
        << ",\"showTime\":" << jsonNumber(s.showTime) << ",\"showDuration\":" << jsonNumber(s.showDuration)
        << ",\"framesPerSecond\":" << jsonNumber(fps) << ",\"uptime\":" << jsonNumber(uptime) << ",\"problems\":[";
    for (size_t k = 0; k < problems.size(); ++k)
        out << (k ? "," : "") << jsonQuoted(problems[k]);
    // The archive time is 0 until a first answer has come; that is told as null, not as a date in
    // 1970.
    out << "],\"archiveLastAnswer\":" << (archive > 0 ? jsonQuoted(isoUtcTime(archive)) : "null") << "}\n";
    return out.str();
}

// A case-sensitive search anywhere in the line, hence three spellings of "error". It depends on
// the wording used elsewhere: "www ok" is passed over, "cannot keep the archive's answer in ..."
// is kept. Rewording a message can drop it from the status page.
bool isProblemLine(const std::string& line)
{
    static const char* const markers[] = {"ERROR",
                                          "Error",
                                          "error",
                                          "failed",
                                          "INVALID",
                                          "No such presentation!",
                                          "invalid page",
                                          "empty page number",
                                          "Unidentified node!",
                                          "nested too deeply",
                                          "skipping presentation",
                                          "not found",
                                          "File missing",
                                          "cannot "};
    for (const char* marker : markers)
        if (line.find(marker) != std::string::npos)
            return true;
    return false;
}

// ------------------------------------------------------------ ScreenCapture

std::string ScreenCapture::png(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A frame read back less than kMinInterval ago serves; otherwise the
    // request waits for the drawing thread to read the next one.
    if (!image_.valid() || std::chrono::steady_clock::now() - readAt_ >= kMinInterval) {
        // The readback count, taken under the lock, tells a new frame from a spurious wake-up or a
        // timeout.
        const unsigned long before = frames_;
        // A count and not a flag, because both workers can wait at once and the first to finish
        // must not cancel the other's request.
        ++waiting_;
        // An idle frame loop draws one now.
        wakeFrameLoop();
        cv_.wait_for(lock, timeout, [&] { return down_ || frames_ != before; });
        --waiting_;
        // Tests the count and not down_, so a frame that arrived together with the shutdown is
        // still served.
        if (frames_ == before)
            return std::string();
    }
    if (pngFrame_ == frames_ && !png_.empty())
        return png_;
    // The reference keeps the pixels alive once the lock is gone. The draw callback puts a new
    // image in place of image_ and never writes into an old one, so this one can be encoded
    // unlocked.
    osg::ref_ptr<osg::Image> image = image_;
    const unsigned long frame = frames_;
    lock.unlock();

    // Encoding takes a while; it is done here, on the server's thread.
    std::string encoded;
    osgDB::ReaderWriter* writer = osgDB::Registry::instance()->getReaderWriterForExtension("png");
    // Without a PNG writer, or when writing fails, the result stays empty and answer() reports
    // 503.
    if (writer && image.valid()) {
        std::ostringstream out;
        if (writer->writeImage(*image, out).success())
            encoded = out.str();
    }
    lock.lock();
    // Two workers may encode different frames. If frame 7 is finished after frame 8 was stored, 7
    // >= 8 fails and the newer PNG stays, while this caller still gets its own.
    if (!encoded.empty() && frame >= pngFrame_) {
        png_ = encoded;
        pngFrame_ = frame;
    }
    return encoded;
}

bool ScreenCapture::wanted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_ > 0;
}

void ScreenCapture::shutDown()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Never set back: from here on a request that needs a new frame returns without waiting.
    down_ = true;
    cv_.notify_all();
}

void ScreenCapture::operator()(osg::RenderInfo& renderInfo) const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_ == 0 || std::chrono::steady_clock::now() - readAt_ < kMinInterval)
            return;
    }
    const osg::Camera* camera = renderInfo.getCurrentCamera();
    const osg::Viewport* viewport = camera ? camera->getViewport() : nullptr;
    if (!viewport || viewport->width() <= 0 || viewport->height() <= 0)
        return;
    // The frame is complete in the back buffer; it is presented after this.
    // A frame that redrew only what changed has narrowed the camera's
    // viewport to that, but the back buffer holds the whole frame: the
    // window's whole size is read.
    int x = static_cast<int>(viewport->x()), y = static_cast<int>(viewport->y());
    int width = static_cast<int>(viewport->width()), height = static_cast<int>(viewport->height());
    const osg::GraphicsContext* context = camera->getGraphicsContext();
    if (const osg::GraphicsContext::Traits* traits = context ? context->getTraits() : nullptr)
        if (traits->width > 0 && traits->height > 0) {
            x = y = 0;
            width = traits->width;
            height = traits->height;
        }
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->readPixels(x, y, width, height, GL_RGB, GL_UNSIGNED_BYTE);
    std::lock_guard<std::mutex> lock(mutex_);
    image_ = image;
    readAt_ = std::chrono::steady_clock::now();
    ++frames_;
    cv_.notify_all();
}

// ------------------------------------------------------------ StatusServer

StatusServer::StatusServer(StatusBoard& board, ScreenCapture& capture) : board_(board), capture_(capture) {}

StatusServer::~StatusServer()
{
    stop();
}

HttpAnswer StatusServer::answer(const HttpRequest& req)
{
    if (req.method == "GET" && req.path == "/status")
        return textAnswer(200, board_.statusJson(gPage.load()), "application/json");
    if (req.method == "GET" && req.path == "/screenshot.png") {
        std::string png = capture_.png(std::chrono::milliseconds(kIdleSeconds * 1000));
        if (png.empty())
            return textAnswer(503, "no frame drawn\n");
        return textAnswer(200, png, "image/png");
    }
    std::string digits;
    if (req.method == "POST" && pageFromPath(req.path, digits)) {
        // The same road as a page command over TCP.
        std::string command = "page:" + digits;
        // The parser takes a writable, zero-terminated buffer, so the command is copied out of the
        // string.
        std::vector<char> text(command.begin(), command.end());
        text.push_back('\0');
        netCommandParser(text.data());
        const int page = std::stoi(digits);
        // Only chooses the answer; the command has already been handed on. With 5 presentations,
        // page 4 gives 200 and page 5 gives 404. Before the first publish the count is 0 and every
        // page gives 404.
        if (page >= board_.presentations())
            return textAnswer(404, "{\"error\":\"no such presentation\",\"page\":" + std::to_string(page) + "}\n",
                              "application/json");
        return textAnswer(200, "{\"page\":" + std::to_string(page) + "}\n", "application/json");
    }
    // Other methods (HEAD and OPTIONS too) and paths.
    return textAnswer(404, "not found\n");
}

bool StatusServer::start(const ListenAddress& where, std::string& error)
{
    if (server_) {
        error = "the status page is already on";
        return false;
    }
    HttpServer::Setup setup;
    setup.limits.maxConnections = kMaxConnections;
    setup.limits.maxPerAddress = kMaxPerAddress;
    setup.limits.headerDeadline = std::chrono::seconds(kIdleSeconds);
    setup.limits.bodyDeadline = std::chrono::seconds(kIdleSeconds);
    setup.limits.writeDeadline = std::chrono::seconds(10);
    setup.limits.maxBodyBytes = kMaxBody;
    // Room for a full body on every connection at once: 32 * 1024 = 32768 bytes.
    setup.limits.bodyBytesInFlight = kMaxConnections * kMaxBody;
    // Screenshots wait for the drawing thread; everything else is answered
    // at once on the server's thread.
    setup.limits.workers = 2;
    setup.limits.maxQueued = 8;
    // The handler holds this object and, through it, the board and the capture, so both must
    // outlive the server.
    setup.handler = [this](const HttpRequest& req) { return answer(req); };
    setup.runsOnWorker = [](const HttpRequest& req) { return req.path == "/screenshot.png"; };
    setup.notice = [](const std::string& text) { printLine("status page: ", text); };
    setup.threadName = "smil-status";
    server_.reset(new HttpServer(setup));
    if (!server_->start(where.address, where.port, error)) {
        // Dropped again so that a later start() is not refused as already on.
        server_.reset();
        return false;
    }
    return true;
}

void StatusServer::stop()
{
    // Comes first: a worker asleep in png() returns at once instead of sitting out its timeout of
    // up to 3 seconds. server_ is kept after the stop, so a later start() is refused.
    capture_.shutDown();
    if (server_)
        server_->stop();
}
