/* Fuzz target and standalone driver of the FTP client's reply tracking: the
 * input is what a server sent on the control connection, as lines the way
 * the transfer library hands them over (each in a buffer of exactly its
 * size, so that the sanitizer build sees any read past it), followed by the
 * names of later transfers. Whatever it holds:
 *   - the reply code and the 257 directory are what a plain reading of the
 *     lines gives (a code 100..600; the text between `257 "` and the next
 *     quote), and nothing else;
 *   - a path built from the learnt directory fits its buffer or is refused;
 *   - a URL consists of the scheme, the host and a path of unreserved
 *     characters, '/' and %XX escapes only, and decodes to that path.
 *   ftp_reply_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../../../rpc/fuzz/fuzz_driver_main.h"
#include "ftp_client.h"

namespace {

using fuzzdriver::Bytes;

/* What the inputs reached, for the run's summary line. */
unsigned long gDirs, gUrls;

void fail(const char *what)
{
    fprintf(stderr, "ftp reply fuzz: %s\n", what);
    abort();
}

/* What a plain reading of one line gives. */
struct Expected {
    int code = 0;
    bool haveDir = false;
    std::string dir;
};

void expectLine(const uint8_t *line, size_t len, Expected &e)
{
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    if (len <= 4 || !digit(line[0]) || !digit(line[1]) || !digit(line[2]))
        return;
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (code >= 100 && code <= 600)
        e.code = code;
    if (code != 257 || line[3] != ' ' || line[4] != '"')
        return;
    for (size_t i = 5; i < len; i++) {
        if (line[i] == '"') {
            e.haveDir = true;
            e.dir.assign(reinterpret_cast<const char *>(line + 5), i - 5);
            return;
        }
    }
}

bool unreserved(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           (ch != '\0' && strchr("-._~", ch) != nullptr);
}

int hexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

/* The URL's path: only unreserved bytes, '/' and %XX, decoding to `path`. */
void checkUrl(const FTPCONNECTION &c, const char *path, const char *url)
{
    const bool brackets = ftp::bareIpv6(c.hostname);
    const std::string head = std::string(c.ssl_enable == 1 ? "ftps" : "ftp") + "://" + (brackets ? "[" : "") +
                             c.hostname + (brackets ? "]" : "");
    if (strncmp(url, head.c_str(), head.size()) != 0)
        fail("the URL does not start with the scheme and the host");
    std::string decoded;
    for (const char *p = url + head.size(); *p != '\0'; p++) {
        if (*p == '%') {
            const int hi = hexValue(p[1]), lo = hi < 0 ? -1 : hexValue(p[2]);
            if (lo < 0)
                fail("a bad escape in the URL");
            decoded.push_back(char(hi * 16 + lo));
            p += 2;
        } else if (unreserved(*p) || *p == '/') {
            decoded.push_back(*p);
        } else {
            fail("a byte in the URL's path that a server could take for something else");
        }
    }
    if (decoded != path)
        fail("the URL's path does not decode to the path asked for");
}

void checkPaths(FTPCONNECTION &c, const std::vector<std::string> &names)
{
    char path[512];
    for (const std::string &name : names) {
        memset(path, 0x5A, sizeof path);
        if (!ftp::remotePath(&c, name.c_str(), path, sizeof path))
            continue;
        if (memchr(path, '\0', sizeof path) == nullptr)
            fail("a path without its end inside the buffer");
        std::vector<char> url(1024);
        if (ftp::buildUrl(&c, path, url.data(), url.size())) {
            checkUrl(c, path, url.data());
            gUrls++;
        }
        // A buffer only just too small is refused, not overrun.
        const size_t exact = strlen(path);
        std::vector<char> tight(exact == 0 ? 1 : exact);
        if (ftp::remotePath(&c, name.c_str(), tight.data(), tight.size()))
            fail("a path was built into a buffer without room for it");
    }
}

} // namespace

/* Input: byte 0 the split (bit 0: FTPS), then lines ending in '\n'; a line
 * starting "\x01" names a later transfer instead of being a reply. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    FTPCONNECTION c = {};
    c.ssl_enable = data[0] & 1;
    snprintf(c.hostname, sizeof c.hostname, "%s", (data[0] & 2) != 0 ? "ftp.example" : "fd00::21");
    Expected e;
    std::vector<std::string> names;
    size_t at = 1;
    while (at < size) {
        const uint8_t *nl = static_cast<const uint8_t *>(memchr(data + at, '\n', size - at));
        const size_t len = nl != nullptr ? size_t(nl - (data + at)) + 1 : size - at;
        if (data[at] == 0x01) {
            std::string name(reinterpret_cast<const char *>(data + at + 1), len - 1);
            name.resize(strnlen(name.c_str(), name.size()));
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            names.push_back(name);
        } else {
            std::vector<uint8_t> line(data + at, data + at + len);
            ftp::trackReply(&c, reinterpret_cast<const char *>(line.data()), line.size());
            expectLine(line.data(), line.size(), e);
        }
        at += len;
    }
    if (c.last_reply_code != e.code)
        fail("the reply code is not the last line's");
    if ((c.last_reply_Dir != nullptr) != e.haveDir)
        fail("a 257 directory taken or missed");
    if (e.haveDir && (memcmp(c.last_reply_Dir, e.dir.data(), e.dir.size()) != 0 || c.last_reply_Dir[e.dir.size()] != 0))
        fail("the 257 directory is not the text between the quotes");
    // The log-in's outcome: the learnt directory is where paths start from.
    if (c.last_reply_Dir != nullptr) {
        gDirs++;
        c.currentDir = ftp::copyText("/", 1);
        c.server_ap = ftp::copyText(c.last_reply_Dir, strlen(c.last_reply_Dir));
        checkPaths(c, names);
        if (!names.empty()) {
            // A current directory taken from a name.
            ftp::replaceText(&c.currentDir, names[0].data(), names[0].size());
            checkPaths(c, names);
        }
    }
    free(c.currentDir);
    free(c.server_ap);
    free(c.last_reply_Dir);
    return 0;
}

namespace {

std::string pick(std::mt19937 &rng, std::initializer_list<const char *> options)
{
    auto it = options.begin();
    std::advance(it, rng() % options.size());
    return *it;
}

std::string text(std::mt19937 &rng, size_t most)
{
    static const char kChars[] = "abcXYZ019/._-~ %?#;=\"\\\r\t\x7f\xc3\xa9:@";
    std::string t(rng() % (most + 1), 'a');
    for (char &ch : t)
        ch = kChars[rng() % (sizeof kChars - 1)];
    return t;
}

/* A server's replies: greeting, log-in, the starting directory (plain,
 * doubled quotes, unterminated, very long, multi-line), then anything. */
Bytes replies(std::mt19937 &rng)
{
    std::string r(1, char(rng()));
    r += pick(rng, {"220 ready\r\n", "220-welcome\r\n220 ready\r\n", "", "120 wait\r\n"});
    r += pick(rng, {"331 password\r\n", "230 in\r\n", "530 no\r\n", ""});
    const int dirs = int(rng() % 3);
    for (int i = 0; i < dirs; i++) {
        switch (rng() % 6) {
        case 0: r += "257 \"/" + text(rng, 20) + "\" is current\r\n"; break;
        case 1: r += "257 \"/a\"\"b\" is current\r\n"; break;
        case 2: r += "257 \"/" + text(rng, 30) + "\r\n"; break;
        case 3: r += "257 \"" + std::string(rng() % 2000, 'd') + "\"\r\n"; break;
        case 4: r += "257-\"/x\"\r\n257 \"/y\" ok\r\n"; break;
        default: r += pick(rng, {"257 \"\"\r\n", "257 \"/\"\r\n", "257 \"", "257 ", "257", "257\"/q\"\r\n"}); break;
        }
    }
    const int more = int(rng() % 6);
    for (int i = 0; i < more; i++) {
        r += pick(rng, {"200", "213 ", "227 ", "229 ", "150 ", "226 ", "550 ", "600 ", "699 ", "099 ", "abc "});
        r += text(rng, 40) + pick(rng, {"\r\n", "\n", ""});
    }
    const int names = int(rng() % 4);
    for (int i = 0; i < names; i++) {
        r += '\x01';
        r += pick(rng, {"/", "", "/y/", "sub/", "../"}) + text(rng, rng() % 8 == 0 ? 600 : 30) + "\n";
    }
    return Bytes(r.begin(), r.end());
}

void mutate(Bytes &b, std::mt19937 &rng)
{
    if (b.size() < 2)
        return;
    const size_t at = 1 + rng() % (b.size() - 1);
    switch (rng() % 5) {
    case 0: b.resize(at); break;
    case 1: b[at] = uint8_t(rng()); break;
    case 2: b[at] = "\"\r\n\x01\0 257/"[rng() % 10]; break;
    case 3: b.insert(b.begin() + long(at), uint8_t(rng())); break;
    default: b.erase(b.begin() + long(at)); break;
    }
}

} // namespace

int main(int argc, char **argv)
{
    fuzzdriver::Run run;
    if (!fuzzdriver::runFilesOf(argc, argv, &run))
        return 2;
    fuzzdriver::runGenerated(run, [](std::mt19937 &rng, unsigned long i) {
        Bytes b = replies(rng);
        for (unsigned long m = i % 4; m > 0; m--)
            mutate(b, rng);
        return b;
    });
    printf("ftp reply fuzz: %lu generated inputs, %d files, seed %lu: starting directories %lu, URLs %lu\n",
           run.iterations, run.files, run.seed, gDirs, gUrls);
    return 0;
}
