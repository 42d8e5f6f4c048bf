/* A standalone driver for the HTTP response fuzz target where libFuzzer is
 * not used: feeds it the files named on the command line, then N inputs of
 * its own: responses as servers send them (status lines good and bad, the
 * headers the client reads with values around their limits, plain, chunked
 * and unannounced bodies; one in 128 with a body of up to 6 MiB, one chunk
 * or a Content-Length, read in large pieces), then mutated (bits flipped,
 * cut, bytes inserted, lines doubled). Deterministic for a seed.
 *   http_response_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include <string>

#include "../../../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

std::string pick(std::mt19937 &rng, std::initializer_list<const char *> options)
{
    auto it = options.begin();
    std::advance(it, rng() % options.size());
    return *it;
}

std::string number(std::mt19937 &rng)
{
    static const char *kEdges[] = {"0", "1", "5", "-1", "-5", "2147483647", "2147483648", "99999999999999999999", "",
                                   "12abc", "4096", "16384"};
    return rng() % 3 == 0 ? kEdges[rng() % 12] : std::to_string(rng() % 300);
}

/* n bytes 'x' in the target's short form. */
std::string run(size_t n)
{
    return std::string{char(0xFF), char(n >> 16), char(n >> 8), char(n)};
}

/* One chunk of n bytes, its size line right or a little off, mostly
 * followed by the last chunk. */
std::string oneChunk(std::mt19937 &rng, size_t n)
{
    const size_t announced = rng() % 4 ? n : n + rng() % 3 - 1;
    char size[16];
    snprintf(size, sizeof size, "%zx", announced);
    return std::string(size) + "\r\n" + run(n) + "\r\n" + (rng() % 4 ? "0\r\n\r\n" : "");
}

std::string chunked(std::mt19937 &rng)
{
    std::string body;
    const int chunks = int(rng() % 5);
    for (int i = 0; i < chunks; i++) {
        const size_t n = rng() % 40;
        char size[16];
        snprintf(size, sizeof size, rng() % 2 ? "%zx" : "%zX", n);
        body += size;
        if (rng() % 10 == 0)
            body += ";ext=1";
        body += "\r\n" + std::string(n, char('a' + rng() % 26)) + "\r\n";
    }
    body += rng() % 5 ? "0\r\n\r\n" : "0\r\nTrailer: x\r\n\r\n";
    return body;
}

Bytes response(std::mt19937 &rng)
{
    std::string r = pick(rng, {"HTTP/1.1 ", "HTTP/1.0 ", "HTTP/2.0 ", "HTTP/1.1", "HTPT/1.1 ", "HTTP/1.10 ", ""});
    r += pick(rng, {"200 OK", "204 No Content", "206 Partial", "301 Moved", "302 Found", "304 Not Modified",
                    "100 Continue", "404 Not Found", "2000", "abc"});
    r += "\r\n";
    const bool isChunked = rng() % 3 == 0;
    const int headers = int(rng() % 8);
    for (int i = 0; i < headers; i++) {
        switch (rng() % 9) {
        case 0: r += "Content-Length: " + number(rng); break;
        case 1: r += "Content-Range: bytes " + number(rng) + "-" + number(rng) + "/" + number(rng); break;
        case 2: r += "Accept-Ranges: bytes"; break;
        case 3: r += "Connection: close"; break;
        case 4: r += "Location: /" + std::string(rng() % 300, 'l'); break;
        case 5: r += "Date: Tue, 15 Dec 2026 02:00:00 GMT"; break;
        case 6: r += pick(rng, {"Transfer-Encoding: chunked", "transfer-encoding: CHUNKED", "Transfer-Encoding: gzip"}); break;
        case 7: r += "X-Filler: " + std::string(rng() % 5000, 'x'); break;
        default: r += pick(rng, {"Content-Length:5", "Location:", "Date:", ":", "\r"}); break;
        }
        r += rng() % 20 ? "\r\n" : "\n";
    }
    /* A body of megabytes: one chunk, or what a Content-Length (right or a
     * little off) announced. */
    const bool huge = rng() % 128 == 0;
    const size_t hugeSize = 1 + rng() % (6u << 20);
    if (huge && !isChunked)
        r += "Content-Length: " + std::to_string(rng() % 4 ? hugeSize : hugeSize + rng() % 3 - 1) + "\r\n";
    if (isChunked)
        r += "Transfer-Encoding: chunked\r\n";
    r += "\r\n";
    if (huge)
        r += isChunked ? oneChunk(rng, hugeSize) : run(hugeSize);
    else
        r += isChunked ? chunked(rng) : std::string(rng() % 600, char('A' + rng() % 26));
    Bytes b;
    b.push_back(uint8_t(rng()));
    b.push_back(uint8_t(rng()));
    b.push_back(uint8_t(huge ? 200 + rng() % 56 : rng()));
    b.insert(b.end(), r.begin(), r.end());
    return b;
}

void mutate(Bytes &b, std::mt19937 &rng)
{
    const int edits = 1 + int(rng() % 4);
    for (int i = 0; i < edits && !b.empty(); i++) {
        const size_t at = rng() % b.size();
        switch (rng() % 5) {
        case 0: b[at] ^= uint8_t(1u << (rng() % 8)); break;
        case 1: b.resize(at); break;
        case 2: b.insert(b.begin() + long(at), uint8_t(rng() % 2 ? '\r' : rng())); break;
        case 3: b.insert(b.begin() + long(at), b.begin() + long(at), b.begin() + long(std::min(b.size(), at + 20))); break;
        default: b[at] = uint8_t("0123456789abcdefABCDEF-\r\n;: "[rng() % 29]); break;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    fuzzdriver::Run run;
    if (!fuzzdriver::runFilesOf(argc, argv, &run))
        return 2;
    std::mt19937 rng(uint32_t(run.seed));
    for (unsigned long i = 0; i < run.iterations; i++) {
        Bytes b = response(rng);
        if (i % 2 == 1)
            mutate(b, rng);
        LLVMFuzzerTestOneInput(b.data(), b.size());
    }
    printf("http response fuzz: %lu inputs, seed %lu\n", run.iterations, run.seed);
    return 0;
}
