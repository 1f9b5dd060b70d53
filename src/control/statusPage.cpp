#include "control/statusPage.h"

#include <sys/socket.h>

#include <cstdio>
#include <ctime>
#include <sstream>

#include <httplib.h>
#include <osg/GL>
#include <osg/RenderInfo>
#include <osgDB/Registry>

#include "base/frameLoop.h"
#include "base/textConvert.h"
#include "control/pageControl.h"
#include "engine/archiveClient.h"

namespace {

std::string jsonNumber(double value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    return buf;
}

void notFound(httplib::Response& res)
{
    res.status = 404;
    res.set_content("not found\n", "text/plain");
}

} // namespace

// ------------------------------------------------------------ StatusBoard

StatusBoard::StatusBoard() : started_(std::chrono::steady_clock::now()) {}

void StatusBoard::publish(const StatusSnapshot& snapshot, bool drawn)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (snapshot_.presentation != snapshot.presentation)
        snapshot_.presentation = snapshot.presentation;
    snapshot_.shown = snapshot.shown;
    snapshot_.presentations = snapshot.presentations;
    snapshot_.showTime = snapshot.showTime;
    snapshot_.showDuration = snapshot.showDuration;
    snapshot_.running = snapshot.running;
    if (drawn)
        frames_.push_back(now);
    while (!frames_.empty() && now - frames_.front() > std::chrono::duration<double>(kRateWindow))
        frames_.pop_front();
}

void StatusBoard::recordLine(const std::string& line)
{
    if (!isProblemLine(line))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.push_back(line);
    while (problems_.size() > kProblemLines)
        problems_.pop_front();
}

int StatusBoard::presentations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_.presentations;
}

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
    out << "],\"archiveLastAnswer\":" << (archive > 0 ? jsonQuoted(isoUtcTime(archive)) : "null") << "}\n";
    return out.str();
}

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
        const unsigned long before = frames_;
        ++waiting_;
        // An idle frame loop draws one now.
        wakeFrameLoop();
        cv_.wait_for(lock, timeout, [&] { return down_ || frames_ != before; });
        --waiting_;
        if (frames_ == before)
            return std::string();
    }
    if (pngFrame_ == frames_ && !png_.empty())
        return png_;
    osg::ref_ptr<osg::Image> image = image_;
    const unsigned long frame = frames_;
    lock.unlock();

    // Encoding takes a while; it is done here, on the server's thread.
    std::string encoded;
    osgDB::ReaderWriter* writer = osgDB::Registry::instance()->getReaderWriterForExtension("png");
    if (writer && image.valid()) {
        std::ostringstream out;
        if (writer->writeImage(*image, out).success())
            encoded = out.str();
    }
    lock.lock();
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
    // The frame is complete in the back buffer; it is swapped after this.
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->readPixels(static_cast<int>(viewport->x()), static_cast<int>(viewport->y()),
                      static_cast<int>(viewport->width()), static_cast<int>(viewport->height()), GL_RGB,
                      GL_UNSIGNED_BYTE);
    std::lock_guard<std::mutex> lock(mutex_);
    image_ = image;
    readAt_ = std::chrono::steady_clock::now();
    ++frames_;
    cv_.notify_all();
}

// ------------------------------------------------------------ settings

// ------------------------------------------------------------ StatusServer

struct StatusServer::Impl {
    httplib::Server server;
};

StatusServer::StatusServer(StatusBoard& board, ScreenCapture& capture)
    : impl_(new Impl), board_(board), capture_(capture)
{
}

StatusServer::~StatusServer()
{
    stop();
}

bool StatusServer::start(const ListenAddress& where, std::string& error)
{
    httplib::Server& server = impl_->server;
    // A few threads are plenty for an operator's page.
    server.new_task_queue = [] { return new httplib::ThreadPool(4); };
    server.set_payload_max_length(kMaxBody);
    server.set_read_timeout(kIdleSeconds, 0);
    server.set_write_timeout(kIdleSeconds, 0);
    server.set_keep_alive_timeout(kIdleSeconds);
    // SO_REUSEADDR only: httplib's default SO_REUSEPORT would let a second
    // player bind the same port.
    server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // GET and POST only (httplib would answer HEAD and OPTIONS by itself).
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "POST")
            return httplib::Server::HandlerResponse::Unhandled;
        notFound(res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            res.set_content(res.status == 404 ? "not found\n" : "refused\n", "text/plain");
    });

    server.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(board_.statusJson(gPage.load()), "application/json");
    });
    server.Get("/screenshot.png", [this](const httplib::Request&, httplib::Response& res) {
        std::string png = capture_.png(std::chrono::milliseconds(kIdleSeconds * 1000));
        if (png.empty()) {
            res.status = 503;
            res.set_content("no frame drawn\n", "text/plain");
            return;
        }
        res.set_content(png, "image/png");
    });
    server.Post(R"(/page/(\d{1,9}))", [this](const httplib::Request& req, httplib::Response& res) {
        // The same road as a page command over TCP.
        std::string command = "page:" + std::string(req.matches[1]);
        std::vector<char> text(command.begin(), command.end());
        text.push_back('\0');
        netCommandParser(text.data());
        const int page = std::stoi(req.matches[1]);
        const int count = board_.presentations();
        if (page >= count) {
            res.status = 404;
            res.set_content("{\"error\":\"no such presentation\",\"page\":" + std::to_string(page) + "}\n",
                            "application/json");
            return;
        }
        res.set_content("{\"page\":" + std::to_string(page) + "}\n", "application/json");
    });

    if (!server.bind_to_port(where.address, where.port)) {
        error = "cannot listen on " + where.address + ":" + std::to_string(where.port);
        return false;
    }
    thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
    return true;
}

void StatusServer::stop()
{
    capture_.shutDown();
    if (thread_.joinable()) {
        impl_->server.stop();
        thread_.join();
    }
}
