/* Translation cost of the 464XLAT translator: full-size TCP packets
 * translated IPv4 to IPv6 (uplink) and IPv6 to IPv4 (downlink) on one host
 * core, beside a plain memcpy of the same bytes. Prints packets and bytes
 * per second of each.
 *   xlat_bench [PACKETS] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "../../components/xlat/src/clat_translate.h"

namespace {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

uint8_t gSink[2048];
size_t gSunk;

bool sink(void *, const uint8_t *pkt, size_t len)
{
    memcpy(gSink, pkt, len);
    gSunk += len;
    return true;
}

void wr16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

} // namespace

int main(int argc, char **argv)
{
    const long packets = argc > 1 ? atol(argv[1]) : 200000;
    constexpr size_t kSize = 1256; /* the virtual interface's IPv4 MTU */
    clat::Params p{};
    const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2}, wkp[16] = {0, 0x64, 0xff, 0x9b};
    memcpy(p.srcPrefix, src, 16);
    memcpy(p.dstPrefix, wkp, 16);
    p.dstPrefixLen = 96;
    p.mtu = 1280;
    const clat::Sink s{sink, sink, nullptr};

    std::vector<uint8_t> v4(kSize, 0x5A);
    v4[0] = 0x45;
    wr16(&v4[2], kSize);
    v4[6] = 0x40;
    v4[8] = 64;
    v4[9] = 6;
    const uint8_t a4[4] = {192, 0, 0, 2}, b4[4] = {11, 0, 0, 1};
    memcpy(&v4[12], a4, 4);
    memcpy(&v4[16], b4, 4);
    v4[32] = 0x50;
    v4[10] = v4[11] = 0;
    wr16(&v4[10], clat::fold(clat::sum16(v4.data(), 20)));

    double t0 = now();
    for (long i = 0; i < packets; i++) {
        if (clat::fourToSix(p, v4.data(), v4.size(), s) != clat::Up::Sent)
            return 1;
    }
    const double up = now() - t0;

    std::vector<uint8_t> v6(gSink, gSink + kSize + 20);
    /* Downlink: the peer's answer, its addresses swapped. */
    uint8_t tmp[16];
    memcpy(tmp, &v6[8], 16);
    memcpy(&v6[8], &v6[24], 16);
    memcpy(&v6[24], tmp, 16);
    static uint8_t out[2048];
    size_t outLen = 0;
    t0 = now();
    for (long i = 0; i < packets; i++) {
        if (clat::sixToFour(p, v6.data(), v6.size(), out, &outLen, s) != clat::Down::Translated)
            return 2;
    }
    const double down = now() - t0;

    t0 = now();
    for (long i = 0; i < packets; i++) {
        memcpy(out, v4.data(), v4.size());
        __asm__ volatile("" : : "r"(out) : "memory");
    }
    const double copy = now() - t0;

    const double bytes = double(packets) * double(kSize);
    printf("uplink   4->6: %.0f packets/s, %.1f MB/s\n", double(packets) / up, bytes / up / 1e6);
    printf("downlink 6->4: %.0f packets/s, %.1f MB/s\n", double(packets) / down, bytes / down / 1e6);
    printf("memcpy       : %.0f packets/s, %.1f MB/s\n", double(packets) / copy, bytes / copy / 1e6);
    return 0;
}
