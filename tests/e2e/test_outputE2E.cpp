// The player's standard output never stops the show: a reader that stalls
// costs lines (counted when it drains), a reader that has gone costs the
// writing, and in both cases the player answers page commands and switches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "displayTest.h"
#include "pageCommand.h"

extern char** environ;

using namespace harness;

namespace {

const std::string kReply = "I got your message";
const Pixel kRed{230, 30, 30}, kBlue{40, 60, 230};

// The player with its standard output on a pipe that the test reads only
// when it wants to (harness::Process always reads), standard error in a file.
class PipedPlayer {
public:
    PipedPlayer(const std::string& cwd, const std::string& display, int port)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        readFd_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, (cwd + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);

        std::vector<std::string> env = {"DISPLAY=" + display, "SMILPLAY_PAGE_LISTEN=127.0.0.1:" + std::to_string(port)};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "SMILPLAY_PAGE_LISTEN=", 21) != 0)
                env.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string program = binary("smilplay");
        std::vector<std::string> args = {program, "--filelist", "list.xml"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(fds[1]);
    }
    ~PipedPlayer()
    {
        closeReader();
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0 && readFd_ >= 0; }
    bool alive() { return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0; }
    int status() const { return status_; }
    int pid() const { return pid_; }
    void closeReader()
    {
        if (readFd_ >= 0)
            close(readFd_);
        readFd_ = -1;
    }
    // Everything the pipe holds now, and what comes within `quiet` after it.
    std::string read(Seconds quiet)
    {
        std::string got;
        char buf[65536];
        struct pollfd p = {readFd_, POLLIN, 0};
        while (poll(&p, 1, int(quiet.count() * 1000)) > 0) {
            ssize_t n = ::read(readFd_, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        return got;
    }

private:
    pid_t pid_ = -1;
    int readFd_ = -1;
    int status_ = 0;
};

class OutputE2E : public DisplayTest<640, 480> {
protected:
    void SetUp() override
    {
        // Two presentations, a red and a blue picture over the whole screen.
        const Pixel colours[] = {kRed, kBlue};
        for (int i = 0; i < 2; ++i) {
            Image picture;
            picture.width = picture.height = 8;
            for (int p = 0; p < 64; ++p)
                picture.rgb.insert(picture.rgb.end(), {colours[i].r, colours[i].g, colours[i].b});
            const std::string name = i == 0 ? "red" : "blue";
            ASSERT_TRUE(picture.savePng(dir_.path() + "/" + name + ".png"));
            dir_.write(name + ".smil",
                       "<smil><head><layout><root-layout>"
                       "<regionImage id='bg' left='0' top='0' width='100' height='100' src='" +
                           name +
                           ".png'/><regionText id='t' left='0' top='90' width='10' height='10'/>"
                           "</root-layout></layout></head><body>"
                           "<text region='t' dur='600'>.</text></body></smil>");
        }
        dir_.write("list.xml",
                   "<presentationList><presentation src='red.smil'/>"
                   "<presentation src='blue.smil'/></presentationList>");
        port_ = freeTcpPort();
    }

    static bool shows(Pixel colour)
    {
        return eventually(
            [&] {
                Image shot = screenshot(display_->name());
                return !shot.empty() && Image::near(shot.at(shot.width / 2, shot.height / 2), colour, 40);
            },
            Seconds(20));
    }

    std::string command(const std::string& text) { return pageCommand(port_, text, Seconds(20)); }

    TempDir dir_;
    int port_ = 0;
};

// Thousands of page commands while nobody reads: without the queue the pipe
// fills after about 1,700 and the frame loop blocks on a write.
TEST_F(OutputE2E, StalledReaderCostsLinesNotTheShow)
{
    PipedPlayer player(dir_.path(), display_->name(), port_);
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(waitForTcpPort(port_, Seconds(30)));
    ASSERT_TRUE(shows(kRed));

    // Each answer writes three lines; far more than pipe and queue hold.
    for (int i = 0; i < 6000; ++i)
        ASSERT_EQ(command("page:7"), kReply) << "command " << i;
    EXPECT_EQ(command("page:1"), kReply);
    EXPECT_TRUE(shows(kBlue)) << "the frame loop is held by the stalled output";
    ASSERT_TRUE(player.alive());

    // Reading again: the lines before the stall, then how many were lost.
    std::string out = player.read(Seconds(3));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\noutput stalled: ([0-9]+) lines dropped\n"))) << out.size();
    EXPECT_GT(std::stol(m[1]), 1000);
    EXPECT_NE(out.find("No such presentation!  7\n"), std::string::npos);
    // After the drain, lines flow again.
    EXPECT_EQ(command("page:0"), kReply);
    EXPECT_TRUE(shows(kRed));
    EXPECT_NE(player.read(Seconds(2)).find("CHANGING  presentation!************** 0\n"), std::string::npos);
}

// The reader exits: the next line used to end the player by SIGPIPE.
TEST_F(OutputE2E, ClosedPipeStopsTheWritingNotThePlayer)
{
    PipedPlayer player(dir_.path(), display_->name(), port_);
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(waitForTcpPort(port_, Seconds(30)));
    ASSERT_TRUE(shows(kRed));
    player.closeReader();

    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(command("page:7"), kReply) << "command " << i;
    EXPECT_EQ(command("page:1"), kReply);
    EXPECT_TRUE(shows(kBlue));
    EXPECT_TRUE(player.alive()) << "status " << player.status();
    EXPECT_EQ(command("page:0"), kReply);
    EXPECT_TRUE(shows(kRed));
    EXPECT_TRUE(player.alive()) << "status " << player.status();
}

} // namespace
