/* Two of this stack on one emulated air: the test forks while no other
 * thread of the process lives (before its own firmware runs, after any
 * earlier case's has ended); the child runs one stack
 * and the parent the other. Two pipes join them: the child writes "up" to
 * the parent, the parent "down" to the child. The parent closes its end of
 * "down" when it is done, the child then sends what it has left (its log)
 * and leaves. */
#ifndef BT_FORKED_STACK_H
#define BT_FORKED_STACK_H

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "sim_harness.h"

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

/* Milliseconds of the host's monotonic clock. */
inline int64_t hostMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

/* Reads exactly `n` bytes within `limitMs` of the host's clock (a guard
 * against a peer that is gone or stuck, not a verdict: the bound is far
 * above what a loaded host takes); false when the pipe ends, fails or the
 * bound passes first. The descriptor may be blocking or not. */
inline bool readAll(int fd, void *p, size_t n, int limitMs = 60000)
{
    auto *b = static_cast<char *>(p);
    const int64_t end = hostMs() + limitMs;
    while (n > 0) {
        const int64_t left = end - hostMs();
        pollfd pfd = {fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, int(left)) == 0)
            return false;
        ssize_t r = read(fd, b, n);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0)
            return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

/* Everything the pipe carries until its writer closes it, for at most
 * `limitMs` of the host's clock; `*ended` tells whether the writer closed. */
inline std::string readToEnd(int fd, int limitMs, bool *ended)
{
    std::string all;
    const int64_t end = hostMs() + limitMs;
    *ended = false;
    char buf[512];
    for (;;) {
        const int64_t left = end - hostMs();
        pollfd pfd = {fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, int(left)) == 0)
            return all;
        ssize_t r = read(fd, buf, sizeof(buf));
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0) {
            *ended = true;
            return all;
        }
        all.append(buf, size_t(r));
    }
}

/* Before any case ran: the count that a fork may see. */
inline const int gThreadsAtStart = sim::processThreads();

/* From the program's start, so that every case (and either side of a fork)
 * behaves alike: a side that writes to a pipe whose other side has gone
 * gets a failed write instead of the signal ending the whole test program;
 * the answer that then never comes fails the case. */
inline const bool gPipeSignalIgnored = (signal(SIGPIPE, SIG_IGN), true);

class ForkedStack {
public:
    /* The child's side: called in the child with its two ends; it must not
     * return (it ends with _exit). */
    using Child = std::function<void(int toParent, int fromParent)>;

    /* Forks; false when the pipes or the fork failed, or threads of an
     * earlier case in this process are still there. */
    bool start(const Child &child)
    {
        /* A child forked while another thread lives cannot start threads of
         * its own under qemu-i386. A run leaves none of its firmware
         * threads, but a model's thread that an earlier case started may
         * still be ending: it is waited for, briefly. */
        const int64_t until = hostMs() + 5000;
        while (sim::processThreads() > gThreadsAtStart && hostMs() < until)
            usleep(1000);
        if (sim::processThreads() > gThreadsAtStart) {
            ADD_FAILURE() << "cannot fork the second stack: " << sim::processThreads() - gThreadsAtStart
                          << " thread(s) of an earlier case still live";
            return false;
        }
        int up[2], down[2];
        if (pipe(up) != 0)
            return false;
        if (pipe(down) != 0) {
            close(up[0]);
            close(up[1]);
            return false;
        }
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            /* The child never outlives the test (a time-out kills the
             * parent): it goes with its parent. */
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(5);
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
    /* Closes the pipe to the child early (a run that failed): a child that
     * watches it stops waiting for this side. */
    void doneWithChild()
    {
        if (toChild_ >= 0)
            close(toChild_);
        toChild_ = -1;
    }

    /* Tells the child it is done, reads the rest of what it sends until it
     * leaves, and waits for it; the child's wait status in `status`. A
     * child that has not left within `limitMs` of the host's clock (a guard,
     * far above its switching off) fails the test, saying so, and is
     * killed. */
    std::string finish(int *status, int limitMs = 60000)
    {
        doneWithChild();
        bool ended = false;
        std::string rest = readToEnd(fromChild_, limitMs, &ended);
        close(fromChild_);
        fromChild_ = -1;
        *status = -1;
        const int64_t end = hostMs() + (ended ? limitMs : 0);
        pid_t got = 0;
        while ((got = waitpid(pid_, status, WNOHANG)) == 0 && hostMs() < end)
            usleep(10000);
        if (got != pid_) {
            ADD_FAILURE() << "the forked stack (pid " << pid_ << ") did not leave within " << limitMs
                          << " ms after the test was done with it" << (ended ? "" : " (nor closed its pipe)")
                          << "; killed. What it sent: " << rest;
            kill(pid_, SIGKILL);
            waitpid(pid_, status, 0);
        }
        pid_ = -1;
        return rest;
    }
    ~ForkedStack()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
    int fromChild_ = -1, toChild_ = -1;
};

/* The child's watch on its parent: `gone` once the parent closed its end
 * of the pipe (done with the child, or ended), so that the child stops
 * waiting for a peer that will not come. Bytes the parent sends before
 * that go to `onBytes` when set. */
class ParentWatch {
public:
    explicit ParentWatch(int fromParent, std::function<void(const char *, size_t)> onBytes = nullptr)
        : thread_([this, fromParent, onBytes] {
              char buf[64];
              for (;;) {
                  ssize_t n = read(fromParent, buf, sizeof(buf));
                  if (n < 0 && errno == EINTR)
                      continue;
                  if (n <= 0)
                      break;
                  if (onBytes)
                      onBytes(buf, size_t(n));
              }
              gone_ = true;
          })
    {
    }
    ~ParentWatch() { thread_.join(); }
    bool gone() const { return gone_; }

private:
    std::atomic<bool> gone_{false};
    std::thread thread_;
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
