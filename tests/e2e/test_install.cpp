// The installed tree: `cmake --install` into a prefix that is then moved
// elsewhere, the programs run from there and find their data, plugin and
// sample relative to themselves; the units pass systemd-analyze, are
// sandboxed, go where the settings say and, outside systemd's search path,
// come with the commands that link them in; the Debian package holds the
// same files, its copyright file, and names Debian packages as dependencies.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "displayTest.h"

using namespace harness;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

const Pixel kMagenta{255, 0, 255};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shared objects mapped into a running process.
std::string mappedFiles(int pid)
{
    return readFile("/proc/" + std::to_string(pid) + "/maps");
}

// Installed files every tree (and the package, under usr/) must hold: the
// player's, and those of the optional programs this tree builds.
std::vector<std::string> installedFiles()
{
    std::vector<std::string> files{
        "bin/smilplay",
        "bin/smilplay-modelreader",
        "bin/layoutbench",
        "lib/osgPlugins-3.6.5/osgdb_ffmpeg.so",
        "lib/systemd/user/smilplay.service",
        "share/smilplay/shaders/bw.vert",
        "share/smilplay/shaders/bw.frag",
        "share/smilplay/shaders/video.vert",
        "share/smilplay/shaders/video.frag",
        "share/smilplay/fonts/DejaVuSans.ttf",
        "share/smilplay/examples/presentations/list.xml",
        "share/smilplay/examples/images/koli_finland2.jpg",
        "share/smilplay/examples/videos/bench_clip1.mp4",
        "share/smilplay/examples/models/color_bars.osg",
        "share/doc/smilplay/copyright",
    };
    if (SMIL_HAVE_SPOTWATCH)
        files.push_back("bin/spotwatch");
    if (SMIL_HAVE_ARCHIVE_SERVER)
        files.insert(files.end(),
                     {"bin/archive_server", "lib/systemd/system/smilplay-archive.service",
                      "share/smilplay/archive/sample/archive.xml", "share/smilplay/archive/sample/show.smil",
                      "share/smilplay/archive/sample/thumbnails/koli_1932.jpg"});
    return files;
}

// cmake --install of this build tree into `prefix`.
RunResult installInto(const std::string& prefix)
{
    ProcessOptions o;
    o.args = {"--install", SMIL_BUILD_DIR, "--prefix", prefix};
    return run(SMIL_CMAKE_COMMAND, o, Seconds(120));
}

// systemd's own rating of a unit file's exposure ("Overall exposure level
// for NAME: 1.0 OK"); -1 when it gave none.
double exposure(const std::string& unit, bool user, const std::string& runtimeDir, std::string& report)
{
    ProcessOptions o;
    if (user) {
        o.args = {"--user"};
        o.env["XDG_RUNTIME_DIR"] = runtimeDir;
    }
    o.args.insert(o.args.end(), {"security", "--offline=yes", unit});
    RunResult r = run("systemd-analyze", o, Seconds(60));
    report = r.out + r.err;
    const std::string marker = "Overall exposure level for ";
    const size_t at = r.out.find(marker);
    const size_t colon = at == std::string::npos ? at : r.out.find(": ", at);
    return colon == std::string::npos ? -1.0 : std::atof(r.out.c_str() + colon + 2);
}

class InstalledTree : public DisplayTest<960, 540> {
protected:
    static void SetUpTestSuite()
    {
        DisplayTest::SetUpTestSuite();
        root_ = new TempDir;
        const std::string first = root_->path() + "/first";
        RunResult r = installInto(first);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Moved after installing: nothing may point back to where it was
        // installed, nor only work because the build tree is still there.
        prefix_ = root_->path() + "/moved";
        fs::rename(first, prefix_);
    }
    static void TearDownTestSuite()
    {
        delete root_;
        root_ = nullptr;
        DisplayTest::TearDownTestSuite();
    }

    ProcessOptions options(std::vector<std::string> args) const
    {
        ProcessOptions o = playerOptions(std::move(args), work_.path());
        return o;
    }

    static inline TempDir* root_ = nullptr;
    static inline std::string prefix_;
    TempDir work_; // the programs' working directory, away from both trees
};

TEST_F(InstalledTree, HoldsProgramsPluginUnitsAndData)
{
    for (const std::string& file : installedFiles())
        EXPECT_TRUE(fs::exists(prefix_ + "/" + file)) << file;
    // Nothing of a program the tree does not build.
    EXPECT_EQ(fs::exists(prefix_ + "/bin/spotwatch"), bool(SMIL_HAVE_SPOTWATCH));
    EXPECT_EQ(fs::exists(prefix_ + "/lib/systemd/system/smilplay-archive.service"), bool(SMIL_HAVE_ARCHIVE_SERVER));
    // The font look-up links to Debian's font.
    EXPECT_EQ(fs::read_symlink(prefix_ + "/share/smilplay/fonts/DejaVuSans.ttf"),
              "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
}

TEST_F(InstalledTree, PlaysTheExampleListFromElsewhere)
{
    // The installed picture, replaced, shows that the installed data is used
    // and not the source tree's.
    Image magenta;
    magenta.width = 64;
    magenta.height = 32;
    magenta.rgb.clear();
    for (int k = 0; k < magenta.width * magenta.height; ++k)
        magenta.rgb.insert(magenta.rgb.end(), {kMagenta.r, kMagenta.g, kMagenta.b});
    ASSERT_TRUE(magenta.savePng(prefix_ + "/share/smilplay/examples/images/wide_2to1.png"));

    ProcessOptions o = options({"--filelist", prefix_ + "/share/smilplay/examples/presentations/list.xml"});
    const int pagePort = freeTcpPort();
    o.env["SMILPLAY_PAGE_LISTEN"] = "127.0.0.1:" + std::to_string(pagePort);
    Process p(prefix_ + "/bin/smilplay", o);
    ASSERT_TRUE(p.waitForOutput("Starting region flow: meet", Seconds(60))) << p.out() << p.err();
    EXPECT_TRUE(eventually([&] { return screenshot(display_->name()).count(kMagenta, 12) > 1000; }, Seconds(20)))
        << p.err();

    // The video example plays through the installed reader plugin.
    ASSERT_TRUE(waitForTcpPort(pagePort, Seconds(10)));
    ASSERT_TRUE(tcpExchange(pagePort, "page:2", Seconds(10)).has_value());
    ASSERT_TRUE(p.waitForOutput("Starting region flow: screen", Seconds(30))) << p.out();
    EXPECT_TRUE(eventually(
        [&] {
            return mappedFiles(p.pid()).find(prefix_ + "/lib/osgPlugins-3.6.5/osgdb_ffmpeg.so") != std::string::npos;
        },
        Seconds(20)));
    EXPECT_THAT(p.err(), testing::Not(HasSubstr("failed to load image")));
    p.terminate();
}

TEST_F(InstalledTree, BenchFindsItsMedia)
{
    ProcessOptions o = options({});
    ProcessOptions convert;
    const std::string image = prefix_ + "/share/smilplay/examples/images/koli_finland2.jpg";
    convert.args = {"-size", "200x100", "xc:#ff00ff", image};
    ASSERT_EQ(run("convert", convert, Seconds(30)).status, 0);

    Process bench(prefix_ + "/bin/layoutbench", o);
    ASSERT_TRUE(bench.waitForOutput("display:", Seconds(30))) << bench.err();
    ASSERT_TRUE(waitForWindow(display_->name(), Seconds(20)));
    EXPECT_TRUE(eventually([&] { return screenshot(display_->name()).count(kMagenta, 24) > 10000; }, Seconds(20)));
    EXPECT_TRUE(eventually(
        [&] {
            return mappedFiles(bench.pid()).find(prefix_ + "/lib/osgPlugins-3.6.5/osgdb_ffmpeg.so") !=
                std::string::npos;
        },
        Seconds(20)));
    bench.terminate();
}

TEST_F(InstalledTree, ArchiveServerStartsWithItsSample)
{
    if (!SMIL_HAVE_ARCHIVE_SERVER)
        GTEST_SKIP() << "this tree is built without the archive server";
    ProcessOptions o;
    o.args = {"--db", ":memory:", "--port", "0"};
    o.cwd = work_.path();
    Process server(prefix_ + "/bin/archive_server", o);
    ASSERT_TRUE(server.waitForOutput("listening on", Seconds(30))) << server.err();
    EXPECT_THAT(server.out(),
                HasSubstr("created :memory: from " + prefix_ + "/bin/../share/smilplay/archive/sample\n"));
    server.terminate();
}

TEST(InstalledUnits, PassSystemdAnalyze)
{
    // Checked where they were installed: the units name the programs by
    // their absolute paths.
    TempDir prefix;
    RunResult installed = installInto(prefix.path());
    ASSERT_EQ(installed.status, 0) << installed.err;
    // The player's unit is a user unit; the user manager's checks need a
    // runtime directory of their own.
    TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    struct Unit {
        const char* unit;
        bool user;
    };
    std::vector<Unit> units{{"lib/systemd/user/smilplay.service", true}};
    if (SMIL_HAVE_ARCHIVE_SERVER)
        units.push_back({"lib/systemd/system/smilplay-archive.service", false});
    if (SMIL_HAVE_SPOTWATCH)
        units.push_back({"lib/systemd/system/spotwatch.service", false});
    for (const Unit& u : units) {
        ProcessOptions o;
        if (u.user) {
            o.args = {"--user"};
            o.env["XDG_RUNTIME_DIR"] = runtime.path();
        }
        o.args.push_back("verify");
        o.args.push_back(prefix.path() + "/" + u.unit);
        o.cwd = prefix.path();
        RunResult r = run("systemd-analyze", o, Seconds(60));
        EXPECT_EQ(r.status, 0) << u.unit << "\n" << r.err;
        // Unknown keys and bad values are warnings with status 0.
        EXPECT_EQ(r.err, "") << u.unit;
        // Written with the prefix given at install time.
        EXPECT_THAT(readFile(prefix.path() + "/" + u.unit), HasSubstr("ExecStart=" + prefix.path() + "/bin/"));
    }
    const std::string player = readFile(prefix.path() + "/lib/systemd/user/smilplay.service");
    EXPECT_THAT(player, HasSubstr("Type=notify"));
    EXPECT_THAT(player, HasSubstr("Restart=always"));
    EXPECT_THAT(player, HasSubstr("WatchdogSec="));
    EXPECT_THAT(player, HasSubstr("Environment=SMILPLAY_ARCHIVE_CACHE=%C/smilplay/archive\n"));
    EXPECT_THAT(player, HasSubstr("Environment=SMILPLAY_PAGE_STATE=%S/smilplay/page\n"));
    EXPECT_THAT(player, HasSubstr("LimitNOFILE="));

    // Sandboxed: the archive server (a system service) as far as systemd
    // rates, the player as far as an X client drawing with the GPU allows.
    std::string report;
    EXPECT_LE(exposure(prefix.path() + "/lib/systemd/user/smilplay.service", true, runtime.path(), report), 3.0)
        << report;
    if (SMIL_HAVE_ARCHIVE_SERVER) {
        const double archive =
            exposure(prefix.path() + "/lib/systemd/system/smilplay-archive.service", false, runtime.path(), report);
        EXPECT_GE(archive, 0.0) << report;
        EXPECT_LE(archive, 2.5) << report;
        EXPECT_THAT(readFile(prefix.path() + "/lib/systemd/system/smilplay-archive.service"),
                    HasSubstr("LimitNOFILE="));
    }

    // Where systemd does not look, the install says how to link them in.
    EXPECT_THAT(installed.out,
                HasSubstr("systemctl --user link " + prefix.path() + "/lib/systemd/user/smilplay.service"));
    if (SMIL_HAVE_ARCHIVE_SERVER) {
        EXPECT_THAT(installed.out,
                    HasSubstr("sudo systemctl link " + prefix.path() + "/lib/systemd/system/smilplay-archive.service"));
    }
}

// The unit directories may be set (SMIL_SYSTEMD_SYSTEM_UNIT_DIR,
// SMIL_SYSTEMD_USER_UNIT_DIR): absolute ones are used as they are, under
// DESTDIR as a package is staged, relative ones below the prefix.
TEST(InstalledUnits, GoWhereTheSettingsSay)
{
    TempDir stage;
    ProcessOptions o;
    o.env["DESTDIR"] = stage.path();
    o.args = {"-DCMAKE_INSTALL_PREFIX=/opt/kiosk",
              "-DSMIL_UNIT_SOURCE_DIR=" + sourceDir() + "/systemd",
              "-DSMIL_UNITS=smilplay:user;smilplay-archive:system",
              "-DSMIL_INSTALL_BINDIR=bin",
              "-DSMIL_INSTALL_DATADIR=share/smilplay",
              "-DSMIL_SYSTEM_UNIT_DIR=/etc/systemd/system",
              "-DSMIL_USER_UNIT_DIR=units/user",
              "-P",
              sourceDir() + "/systemd/install.cmake"};
    RunResult r = run(SMIL_CMAKE_COMMAND, o, Seconds(60));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(readFile(stage.path() + "/etc/systemd/system/smilplay-archive.service"),
                HasSubstr("ExecStart=/opt/kiosk/bin/archive_server "));
    EXPECT_THAT(readFile(stage.path() + "/opt/kiosk/units/user/smilplay.service"),
                HasSubstr("ExecStart=/opt/kiosk/bin/smilplay "));
    // A staged tree is not where systemd will find it: nothing to say.
    EXPECT_EQ(r.out.find("systemctl"), std::string::npos) << r.out;
}

TEST(DebianPackage, HoldsTheTreeAndDebianDependencies)
{
    TempDir out;
    ProcessOptions o;
    o.args = {"-G", "DEB", "--config", std::string(SMIL_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path()};
    o.cwd = out.path();
    RunResult r = run(SMIL_CPACK_COMMAND, o, Seconds(280));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string deb;
    for (const auto& entry : fs::directory_iterator(out.path()))
        if (entry.path().extension() == ".deb")
            deb = entry.path();
    ASSERT_FALSE(deb.empty()) << r.out;

    ProcessOptions list;
    list.args = {"--contents", deb};
    RunResult contents = run("dpkg-deb", list, Seconds(60));
    ASSERT_EQ(contents.status, 0) << contents.err;
    for (const std::string& file : installedFiles())
        EXPECT_THAT(contents.out, HasSubstr("./usr/" + file)) << file;
    // The units name the programs where the package puts them.
    ProcessOptions extract;
    extract.args = {"-x", deb, out.path() + "/x"};
    ASSERT_EQ(run("dpkg-deb", extract, Seconds(60)).status, 0);
    EXPECT_THAT(readFile(out.path() + "/x/usr/lib/systemd/user/smilplay.service"),
                HasSubstr("ExecStart=/usr/bin/smilplay --filelist"));
    if (SMIL_HAVE_ARCHIVE_SERVER) {
        EXPECT_THAT(readFile(out.path() + "/x/usr/lib/systemd/system/smilplay-archive.service"),
                    HasSubstr("ExecStart=/usr/bin/archive_server "));
    }
    // Debian's machine-readable copyright file.
    EXPECT_EQ(readFile(out.path() + "/x/usr/share/doc/smilplay/copyright")
                  .rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
              0u);

    ProcessOptions field;
    field.args = {"--field", deb, "Depends"};
    RunResult depends = run("dpkg-deb", field, Seconds(60));
    ASSERT_EQ(depends.status, 0) << depends.err;
    // Debian's names of the libraries, the font and the GL driver; OpenCV
    // and SQLite only with the programs that use them.
    for (const char* package : {"libopenscenegraph161", "libtinyxml2.6.2v5", "libcurl4", "libavcodec59", "libsystemd0",
                                "fonts-dejavu-core", "libgl1-mesa-dri"})
        EXPECT_THAT(depends.out, HasSubstr(package));
    EXPECT_EQ(depends.out.find("libopencv-core") != std::string::npos, bool(SMIL_HAVE_SPOTWATCH)) << depends.out;
    EXPECT_EQ(depends.out.find("libsqlite3") != std::string::npos, bool(SMIL_HAVE_ARCHIVE_SERVER)) << depends.out;
}

} // namespace
