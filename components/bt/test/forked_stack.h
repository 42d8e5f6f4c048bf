/* Two of this stack on one emulated air: the test forks before any
 * firmware (and any thread) of the process runs; the child runs one stack
 * and the parent the other. Two pipes join them: the child writes "up" to
 * the parent, the parent "down" to the child. The parent closes its end of
 * "down" when it is done, the child then sends what it has left (its log)
 * and leaves. */
#ifndef BT_FORKED_STACK_H
#define BT_FORKED_STACK_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace bttest {

/* Writes all `n` bytes; false when the pipe fails first. */
inline bool writeAll(int fd, const void *p, size_t n)
{
    const auto *b = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, b, n);
        if (w <= 0)
            return false;
        b += w;
        n -= size_t(w);
    }
    return true;
}

/* Reads exactly `n` bytes; false when the pipe ends or fails first. */
inline bool readAll(int fd, void *p, size_t n)
{
    auto *b = static_cast<char *>(p);
    while (n > 0) {
        ssize_t r = read(fd, b, n);
        if (r <= 0)
            return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

class ForkedStack {
public:
    /* The child's side: called in the child with its two ends; it must not
     * return (it ends with _exit). */
    using Child = std::function<void(int toParent, int fromParent)>;

    /* Forks; false when the pipes or the fork failed. */
    bool start(const Child &child)
    {
        int up[2], down[2];
        if (pipe(up) != 0)
            return false;
        if (pipe(down) != 0) {
            close(up[0]);
            close(up[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            child(up[1], down[0]);
            _exit(4);
        }
        close(up[1]);
        close(down[0]);
        fromChild_ = up[0];
        toChild_ = down[1];
        return true;
    }

    int fromChild() const { return fromChild_; }
    int toChild() const { return toChild_; }

    /* Tells the child it is done, reads the rest of what it sends until it
     * leaves, and waits for it; the child's wait status in `status`. */
    std::string finish(int *status)
    {
        close(toChild_);
        std::string rest;
        char buf[512];
        for (ssize_t n; (n = read(fromChild_, buf, sizeof(buf))) > 0;)
            rest.append(buf, size_t(n));
        close(fromChild_);
        *status = 0;
        waitpid(pid_, status, 0);
        return rest;
    }

private:
    pid_t pid_ = -1;
    int fromChild_ = -1, toChild_ = -1;
};

/* The child's end: its log (a line each, "not finished" first when its
 * firmware did not finish) to the parent, then it leaves. */
template <typename Log>
[[noreturn]] void sendLogAndExit(int toParent, bool finished, const Log &log)
{
    std::string text = finished ? "" : "not finished\n";
    for (auto &e : log)
        text += e + "\n";
    writeAll(toParent, text.data(), text.size());
    close(toParent);
    _exit(0);
}

} // namespace bttest

#endif
