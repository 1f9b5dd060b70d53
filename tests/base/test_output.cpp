// The output queues when standard output and standard error are one file
// (2>&1, the journal): the lines keep their order, and for the journal's
// stream every line carries its priority. Each case runs in a child process
// whose descriptors 1 and 2 are one file: the queues are the process's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/output.h"
#include "paths.h"

namespace {

// Runs `body` in a child with standard output and standard error both the
// file `path`; with `journal`, JOURNAL_STREAM names that file. The file's text.
std::string mergedOutput(const std::string& path, bool journal, void (*body)())
{
    const pid_t child = fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0)
            _exit(2);
        if (journal)
            setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
        startOutputThreads();
        body();
        flushOutput(5.0);
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MergedOutput, LinesOfBothStreamsStayInOrder)
{
    harness::TempDir dir;
    const std::string text = mergedOutput(dir.path() + "/merged.log", false, [] {
        for (int k = 0; k < 500; ++k)
            writeOutput(k % 2 ? OutputStream::Err : OutputStream::Out, "line " + std::to_string(k) + "\n");
    });
    std::string expected;
    for (int k = 0; k < 500; ++k)
        expected += "line " + std::to_string(k) + "\n";
    EXPECT_EQ(text, expected);
}

TEST(MergedOutput, JournalLinesCarryTheirPriority)
{
    harness::TempDir dir;
    const std::string text = mergedOutput(dir.path() + "/journal.log", true, [] {
        writeLine("display:1280 720");
        writeLine("ERROR play log: cannot write x");
        writeLine("Error: [7] - Couldn't connect to server");
        writeOutput(OutputStream::Err, "a scene graph warning\nof two lines\n");
        // The player's progress lines that go to standard error are no warnings.
        writeOutput(OutputStream::Err, "loading image:a.jpg\nadding image:a.jpg at keyframe time: 0 id: 0\n"
                                       "loading Model:m.osgt\nloading failed!m.osgt\n");
        writeLine("WARNING something odd");
        writeLine("<1>not a priority of ours");
    });
    EXPECT_EQ(text, "<6>display:1280 720\n"
                    "<3>ERROR play log: cannot write x\n"
                    "<3>Error: [7] - Couldn't connect to server\n"
                    "<4>a scene graph warning\n"
                    "<4>of two lines\n"
                    "<6>loading image:a.jpg\n"
                    "<6>adding image:a.jpg at keyframe time: 0 id: 0\n"
                    "<6>loading Model:m.osgt\n"
                    "<4>loading failed!m.osgt\n"
                    "<4>WARNING something odd\n"
                    "<6><1>not a priority of ours\n");
}

} // namespace
