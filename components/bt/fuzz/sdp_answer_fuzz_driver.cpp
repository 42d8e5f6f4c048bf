/* A standalone driver for the SDP answer fuzz target: attribute lists of
 * plausible service records (class lists, protocol descriptor lists whose
 * RFCOMM channel is an integer of any size, cut short or missing, profile
 * lists, features, nested and mis-sized elements of every type), sent whole
 * or in continued parts, mixed with raw responses, error responses and time,
 * then mutated. Deterministic for a seed.
 *   sdp_answer_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include "../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

void put16(Bytes &b, unsigned v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

/* A sequence header (one- or two-byte length, now and then a lying one)
 * around `content`. */
Bytes sequence(std::mt19937 &rng, const Bytes &content)
{
    Bytes out;
    const size_t n = rng() % 12 ? content.size() : content.size() + rng() % 5 - 2;
    if (rng() % 4 == 0) {
        out.push_back(0x36);
        put16(out, unsigned(n));
    } else {
        out.push_back(rng() % 16 ? 0x35 : 0x3D);
        out.push_back(uint8_t(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes uuid(std::mt19937 &rng, unsigned value)
{
    switch (rng() % 4) {
    case 0: return {0x1A, 0, 0, uint8_t(value >> 8), uint8_t(value)};
    case 1: {
        Bytes b = {0x1C, 0, 0, uint8_t(value >> 8), uint8_t(value)};
        for (int i = 0; i < 12; i++)
            b.push_back(uint8_t(rng()));
        return b;
    }
    default: return {0x19, uint8_t(value >> 8), uint8_t(value)};
    }
}

/* An unsigned integer of 1, 2, 4 or 8 bytes, or its header alone. */
Bytes integer(std::mt19937 &rng, unsigned value)
{
    const unsigned sizeIndex = rng() % 4;
    Bytes b = {uint8_t(0x08 | sizeIndex)};
    if (rng() % 5 == 0)
        return b;
    const unsigned n = 1u << sizeIndex;
    for (unsigned i = 0; i < n; i++)
        b.push_back(i + 1 == n ? uint8_t(value) : 0);
    return b;
}

Bytes anyElement(std::mt19937 &rng, unsigned depth)
{
    static const uint8_t kHeaders[] = {0x00, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x10, 0x11, 0x19, 0x1A,
                                       0x1C, 0x25, 0x26, 0x28, 0x35, 0x36, 0x37, 0x3D, 0x45, 0x47};
    const uint8_t h = kHeaders[rng() % sizeof kHeaders];
    Bytes b = {h};
    if ((h >> 3) == 6 || (h >> 3) == 7) {
        Bytes content;
        const unsigned items = depth < 4 ? rng() % 4 : 0;
        for (unsigned i = 0; i < items; i++) {
            Bytes e = anyElement(rng, depth + 1);
            content.insert(content.end(), e.begin(), e.end());
        }
        return sequence(rng, content);
    }
    unsigned len = 0;
    const unsigned size = h & 7;
    if (h == 0)
        return b;
    if (size <= 4) {
        len = 1u << size;
    } else {
        len = rng() % 20;
        if (size == 5) {
            b.push_back(uint8_t(len));
        } else if (size == 6) {
            put16(b, len);
        } else {
            put16(b, 0);
            put16(b, len);
        }
    }
    for (unsigned i = 0; i < len; i++)
        b.push_back(uint8_t(rng()));
    return b;
}

/* The RFCOMM descriptor: its UUID and the channel (as an integer of any
 * size, its header alone, nothing, or something else). */
Bytes rfcommDescriptor(std::mt19937 &rng)
{
    Bytes d = uuid(rng, 0x0003);
    switch (rng() % 5) {
    case 0: break;
    case 1: {
        Bytes e = anyElement(rng, 3);
        d.insert(d.end(), e.begin(), e.end());
        break;
    }
    default: {
        Bytes e = integer(rng, 1 + rng() % 30);
        d.insert(d.end(), e.begin(), e.end());
        break;
    }
    }
    return sequence(rng, d);
}

Bytes attribute(std::mt19937 &rng)
{
    static const unsigned kIds[] = {0x0000, 0x0001, 0x0004, 0x0009, 0x000D, 0x0311, 0x0100, 0x0005};
    const unsigned id = rng() % 8 ? kIds[rng() % 8] : unsigned(rng() & 0xFFFF);
    Bytes a = {0x09};
    put16(a, id);
    Bytes v;
    switch (id) {
    case 0x0001: {
        Bytes c = uuid(rng, 0x1101);
        if (rng() % 2) {
            Bytes more = uuid(rng, rng() % 2 ? 0x1203 : 0x111E);
            c.insert(c.end(), more.begin(), more.end());
        }
        v = sequence(rng, c);
        break;
    }
    case 0x0004:
    case 0x000D: {
        Bytes c = sequence(rng, uuid(rng, 0x0100));
        Bytes rf = rfcommDescriptor(rng);
        c.insert(c.end(), rf.begin(), rf.end());
        if (id == 0x000D)
            c = sequence(rng, c);
        v = sequence(rng, c);
        break;
    }
    case 0x0009: {
        Bytes c = uuid(rng, 0x1101);
        Bytes ver = integer(rng, 0x0102);
        c.insert(c.end(), ver.begin(), ver.end());
        v = sequence(rng, sequence(rng, c));
        break;
    }
    case 0x0311: v = rng() % 3 ? Bytes{0x09, 0x00, uint8_t(rng())} : integer(rng, rng()); break;
    default: v = anyElement(rng, 1); break;
    }
    a.insert(a.end(), v.begin(), v.end());
    return a;
}

Bytes attributeLists(std::mt19937 &rng)
{
    Bytes records;
    const unsigned n = rng() % 4;
    for (unsigned r = 0; r < n; r++) {
        Bytes attrs;
        const unsigned k = 1 + rng() % 5;
        for (unsigned i = 0; i < k; i++) {
            Bytes a = attribute(rng);
            attrs.insert(attrs.end(), a.begin(), a.end());
        }
        Bytes rec = sequence(rng, attrs);
        records.insert(records.end(), rec.begin(), rec.end());
    }
    return sequence(rng, records);
}

void step(Bytes &out, uint8_t kind, const Bytes &bytes)
{
    out.push_back(kind);
    out.push_back(uint8_t(bytes.size()));
    out.push_back(uint8_t(bytes.size() >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes generate(std::mt19937 &rng)
{
    Bytes out = {uint8_t(rng())};
    const Bytes lists = attributeLists(rng);
    /* The lists in 1..3 continued parts; each part's continuation state is
     * its own first byte's choice (0 on the last part ends the answer). */
    const unsigned parts = 1 + rng() % 3;
    size_t at = 0;
    for (unsigned i = 0; i < parts; i++) {
        const size_t left = lists.size() - at;
        const size_t n = i + 1 == parts ? left : (left == 0 ? 0 : rng() % (left + 1));
        Bytes s = {uint8_t(i + 1 == parts ? 0 : 1 + rng() % 3)};
        s.insert(s.end(), lists.begin() + long(at), lists.begin() + long(at + n));
        if (s[0] != 0)
            for (unsigned k = 0; k < unsigned(1 + s[0] % 16); k++)
                s.push_back(uint8_t(rng()));
        at += n;
        if (rng() % 6 == 0) {
            /* Something else in between: a raw PDU, an error, time. */
            const uint8_t other = uint8_t(1 + rng() % 4);
            Bytes o;
            const unsigned len = rng() % 24;
            for (unsigned k = 0; k < len; k++)
                o.push_back(uint8_t(rng()));
            step(out, other, o);
        }
        step(out, 0, s);
    }
    if (rng() % 3 == 0 && out.size() > 1) {
        const unsigned flips = 1 + rng() % 6;
        for (unsigned i = 0; i < flips; i++)
            out[1 + rng() % (out.size() - 1)] ^= uint8_t(1u << (rng() % 8));
        if (rng() % 5 == 0)
            out.resize(1 + rng() % out.size());
    }
    return out;
}

} // namespace

int main(int argc, char **argv) { return fuzzdriver::runMain(argc, argv, "sdp_answer_fuzz", generate); }
