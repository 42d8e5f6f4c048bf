/* A standalone driver for the hands-free AT line fuzz target: runs of
 * plausible lines of both directions (the service-level exchange, results,
 * calls, dial strings, gains, call list entries), cut into pieces at random
 * places, sometimes much longer than a line may be, then mutated.
 * Deterministic for a seed.
 *   hfp_at_fuzz_driver [-n N] [-s SEED] [FILE...] */

#include <string>

#include "../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

const char *const kLines[] = {
    "AT+BRSF=31\r", "AT+CIND=?\r", "AT+CIND?\r", "AT+CMER=3,0,0,1\r", "AT+CMER=3, 0, 0, 1, 5\r",
    "AT+CHLD=?\r", "AT+CHLD=1\r", "AT+CCWA=1\r", "AT+CLIP=1\r", "ATA\r", "AT+CHUP\r", "ATD12345;\r",
    "ATD>3;\r", "AT+BLDN\r", "AT+VGS=7\r", "AT+VGM=15\r", "AT+BTRH?\r", "AT+BVRA=1\r", "AT+CLCC\r",
    "AT+NREC=0\r", "\r\nOK\r\n", "\r\nERROR\r\n", "\r\n+BRSF: 871\r\n", "\r\nRING\r\n",
    "\r\n+CIND: (\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0,3)),(\"callheld\",(0,2)),(\"signal\",(0,5)),"
    "(\"roam\",(0,1)),(\"battchg\",(0,5))\r\n",
    "\r\n+CIND: 1,0,0,0,3,0,4\r\n", "\r\n+CIEV: 5,2\r\n", "\r\n+CLIP: \"0123456\",129\r\n",
    "\r\n+CLCC: 1,1,4,0,0,\"0123\",129\r\n", "\r\n+VGS: 9\r\n", "\r\n+CHLD: (0,1,2,3)\r\n",
    "\r\n+BTRH: 0\r\n"};

Bytes generate(std::mt19937 &rng)
{
    std::string text;
    const unsigned n = 1 + rng() % 10;
    for (unsigned i = 0; i < n; i++) {
        std::string line = kLines[rng() % (sizeof(kLines) / sizeof(kLines[0]))];
        if (rng() % 6 == 0)
            line.insert(rng() % (line.size() + 1), std::string(rng() % 3 ? rng() % 30 : rng() % 400, char('0' + rng() % 10)));
        if (rng() % 5 == 0 && !line.empty())
            line[rng() % line.size()] = char(rng() % 3 ? "\",:=?;>\r\n 0"[rng() % 11] : char(rng()));
        text += line;
    }
    Bytes out = {uint8_t(rng())};
    /* Pieces cut at random places (a frame may end inside a line). */
    for (size_t at = 0; at < text.size();) {
        size_t len = rng() % 2 ? text.size() - at : 1 + rng() % (text.size() - at);
        out.push_back(uint8_t(len));
        out.push_back(uint8_t(len >> 8));
        out.insert(out.end(), text.begin() + long(at), text.begin() + long(at + len));
        at += len;
    }
    return out;
}

} // namespace

int main(int argc, char **argv) { return fuzzdriver::runMain(argc, argv, "hfp_at_fuzz", generate); }
