/*
 * Carries the page number from one run to the next: restore() checks the stored text against the
 * list, and keep() replaces it through a temporary file. Both set kept_, so repeated keep() calls
 * for an unchanged page return without touching the disk.
 */
#include "control/pageState.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/output.h"
#include "media/mediaRead.h"

PageState::PageState(std::string path) : path_(std::move(path)) {}

int PageState::restore(int pages)
{
    if (path_.empty())
        return 0;
    if (::access(path_.c_str(), F_OK) != 0 && errno == ENOENT)
        return 0;
    std::string text, error;
    if (!readFileGuarded(path_, 64, text, error)) {
        printLine("page state ", path_, ": ", error, "; starting on page 0");
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const long page = std::strtol(text.c_str(), &end, 10);
    // "3\n" gives 3; "3x", an empty text or a number too large for long is refused.
    const bool number = end != text.c_str() && errno == 0 && (*end == '\0' || *end == '\n');
    if (!number || page < 0 || page >= pages) {
        printLine("page state ", path_, ": not a page of the list (", pages, " pages); starting on page 0");
        return 0;
    }
    // Keeping this same page now writes nothing; after a refused file kept_ is still -1, so even
    // page 0 gets written.
    kept_ = static_cast<int>(page);
    return kept_;
}

void PageState::keep(int page)
{
    if (path_.empty() || page == kept_)
        return;
    // Set before the write, so a failure is not retried on every call, only when the page changes.
    kept_ = page;
    const std::string temp = path_ + ".tmp";
    const std::string text = std::to_string(page) + "\n";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int error = errno;
    // close() can report a late write error; an earlier error takes precedence.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), path_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (ok) {
        failing_ = false;
        return;
    }
    if (fd >= 0)
        ::unlink(temp.c_str());
    if (!failing_)
        printLine("ERROR page state: cannot write ", path_, ": ", std::strerror(error));
    failing_ = true;
}
