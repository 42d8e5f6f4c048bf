// The host C library's iconv as an oracle for the firmware's character-set
// conversions. Runs on the host side of a test, never on a firmware thread.
#ifndef SIM_HOST_ICONV_H
#define SIM_HOST_ICONV_H

#include <iconv.h>

#include <string>
#include <vector>

namespace sim {

// One conversion descriptor per pair of sets, opened once: the checks call
// it many thousands of times.
class HostIconv {
public:
    HostIconv(const char *from, const char *to) : cd_(iconv_open(to, from)) {}
    ~HostIconv()
    {
        if (cd_ != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd_);
    }
    HostIconv(const HostIconv &) = delete;
    HostIconv &operator=(const HostIconv &) = delete;

    // false when iconv rejects `in` (or the pair of sets is unknown).
    bool convert(const std::string &in, std::string *out)
    {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            return false;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr); // initial state
        buf_.resize(in.size() * 4 + 16);
        char *inp = const_cast<char *>(in.data());
        size_t inleft = in.size();
        char *outp = buf_.data();
        size_t outleft = buf_.size();
        const size_t rc = iconv(cd_, &inp, &inleft, &outp, &outleft);
        if (rc == static_cast<size_t>(-1) || inleft != 0)
            return false;
        if (out != nullptr)
            out->assign(buf_.data(), buf_.size() - outleft);
        return true;
    }

private:
    iconv_t cd_;
    std::vector<char> buf_;
};

// iconv's conversion of `in`; false when iconv rejects it.
inline bool hostIconv(const std::string &in, const char *from, const char *to, std::string *out)
{
    HostIconv cd(from, to);
    return cd.convert(in, out);
}

} // namespace sim

#endif
