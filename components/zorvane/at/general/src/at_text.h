// Reply texts built into a fixed buffer. An append either fits whole or
// leaves the text marked as cut (and the buffer still terminated inside its
// bounds), so a handler never writes past its buffer and never sends a short
// reply without knowing: it tests complete() once, at the end.
#ifndef AT_TEXT_H
#define AT_TEXT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

namespace atcmd {

class TextBuilder {
public:
    TextBuilder(char *buffer, size_t size) : buf_(buffer), size_(size)
    {
        if (size_ != 0)
            buf_[0] = 0;
        else
            cut_ = true;
    }

    // printf-style; false (and the text stays as it was) when it does not fit.
    bool append(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (cut_)
            return false;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + len_, size_ - len_, fmt, ap);
        va_end(ap);
        if (n < 0 || size_t(n) >= size_ - len_) {
            buf_[len_] = 0; // the part that did not fit is not kept
            cut_ = true;
            return false;
        }
        len_ += size_t(n);
        return true;
    }

    bool complete() const { return !cut_; }
    const char *text() const { return buf_; }
    size_t length() const { return len_; }

private:
    char *buf_;
    size_t size_;
    size_t len_ = 0;
    bool cut_ = false;
};

} // namespace atcmd

#endif
