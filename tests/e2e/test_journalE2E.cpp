// The player's lines in a real journal, as the service unit sends them there
// (standard output and error on one journal stream, SyslogLevelPrefix=true):
// `journalctl -p warning` shows its warnings and errors and nothing else,
// every line arrives once and in the order written, and the README's
// commands for reading the log are ones journalctl takes.
//
// The journal is a journald of the test's own in a mount namespace of its
// own (tests/e2e/privateJournal.sh, run under unshare as root), so the
// machine needs neither systemd as its first process nor a journal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "displayTest.h"

using namespace harness;

namespace {

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The output of privateJournal.sh cut into its sections: query -> lines.
std::map<std::string, std::vector<std::string>> sections(const std::string& out)
{
    std::map<std::string, std::vector<std::string>> parts;
    std::vector<std::string>* current = nullptr;
    for (const std::string& line : linesOf(out)) {
        if (line.compare(0, 3, "== ") == 0)
            current = &parts[line.substr(3)];
        else if (current)
            current->push_back(line);
    }
    return parts;
}

// The journalctl command lines of the README's section on reading the log,
// as they are written there (comments off).
std::vector<std::string> readmeLogCommands()
{
    std::ifstream in(sourceDir() + "/README.md");
    std::vector<std::string> commands;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 4, "### ") == 0)
            inSection = line == "### Reading its log";
        if (!inSection)
            continue;
        // Inline `journalctl …` and the lines of the code block.
        static const std::regex inlineCommand("`((sudo )?journalctl [^`]*)`");
        for (std::sregex_iterator m(line.begin(), line.end(), inlineCommand), end; m != end; ++m)
            commands.push_back((*m)[1]);
        if (line.compare(0, 11, "journalctl ") == 0 || line.compare(0, 16, "sudo journalctl ") == 0)
            commands.push_back(std::regex_replace(line, std::regex("\\s*#.*$"), ""));
    }
    return commands;
}

class JournalE2E : public DisplayTest<640, 480> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "a journal of the test's own needs root (a mount namespace)";
        for (const char* tool : {"/usr/bin/unshare", "/lib/systemd/systemd-journald", "/usr/bin/journalctl",
                                 "/usr/bin/systemd-cat", "/usr/bin/logger"})
            if (access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is missing (scripts/setup installs systemd)";
    }
};

TEST_F(JournalE2E, WarningsAndErrorsAtTheirPriorityInOrder)
{
    TempDir dir;
    // A duplicate region id (a warning on standard output), two missing
    // pictures (errors and scene graph warnings on standard error), and the
    // progress lines of both streams between them.
    dir.write("show.smil", "<smil><head><layout><root-layout>"
                           "<regionImage id='r' left='0' top='0' width='50' height='50'/>"
                           "<regionImage id='r' left='50' top='0' width='50' height='50'/>"
                           "</root-layout></layout></head><body><seq>"
                           "<img region='r' src='missing.jpg' dur='30'/>"
                           "</seq></body></smil>");
    std::vector<std::string> queries = {"journalctl -q -t smilplay -p warning -o cat --no-pager",
                                        "journalctl -q -t smilplay -o cat --no-pager"};
    // The README's commands as written, without sudo (the test is root) and
    // without following (-f never ends).
    const std::vector<std::string> readme = readmeLogCommands();
    ASSERT_GE(readme.size(), 3u) << "the README's section \"Reading its log\" lost its commands";
    for (std::string c : readme) {
        c = std::regex_replace(c, std::regex("^sudo "), "");
        c = std::regex_replace(c, std::regex(" -f\\b"), "");
        queries.push_back(c + " --no-pager");
    }
    std::string text;
    for (const std::string& q : queries)
        text += q + "\n";
    dir.write("queries.txt", text);

    ProcessOptions o = playerOptions({"4", "smilplay", dir.path() + "/queries.txt", binary("smilplay"), "--file",
                                      "show.smil"},
                                     dir.path());
    o.args.insert(o.args.begin(), {"-m", "--propagation", "private", sourceDir() + "/tests/e2e/privateJournal.sh"});
    const RunResult r = run("/usr/bin/unshare", o, Seconds(120));
    ASSERT_TRUE(r.status.has_value()) << r.out << r.err;
    ASSERT_EQ(*r.status, 0) << r.out << r.err;
    auto parts = sections(r.out);

    const std::vector<std::string>& all = parts[queries[1]];
    const std::vector<std::string>& warnings = parts[queries[0]];
    ASSERT_FALSE(all.empty()) << r.out << r.err;

    // In the order written, standard output and error interleaved as they came.
    const std::vector<std::string> inOrder = {"Loading presentation: show.smil",
                                              "WARNING duplicate region id: r (items name the later region)",
                                              "adding image:missing.jpg at keyframe time: 0 id: 0",
                                              "Starting region flow: r",
                                              "loading image:missing.jpg",
                                              "Error reading file missing.jpg: file not found",
                                              "in Image::loadImage(), failed to load image:missing.jpg"};
    size_t at = 0;
    for (const std::string& line : all)
        if (at < inOrder.size() && line == inOrder[at])
            ++at;
    EXPECT_EQ(at, inOrder.size()) << "missing or out of order: " << (at < inOrder.size() ? inOrder[at] : "")
                                  << "\n"
                                  << r.out;

    // -p warning: exactly the warnings and errors, each once.
    const std::vector<std::string> expectedWarnings = {
        "WARNING duplicate region id: r (items name the later region)",
        "Error reading file missing.jpg: file not found",
        "in Image::loadImage(), failed to load image:missing.jpg"};
    EXPECT_EQ(warnings, expectedWarnings) << r.out;

    // Each README command is one journalctl takes (it runs and ends well,
    // whether or not this journal has a unit's entries).
    for (size_t q = 2; q < queries.size(); ++q) {
        ASSERT_TRUE(parts.count(queries[q])) << queries[q] << "\n" << r.out;
        for (const std::string& line : parts[queries[q]])
            EXPECT_NE(line.compare(0, 8, "!! exit "), 0) << queries[q] << ": " << line;
    }
}

} // namespace
