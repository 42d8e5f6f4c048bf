/* The tool's side of the diag channel in tests: packets with their head,
 * and the HDLC framing they travel in. */
#ifndef DIAG_FRAMES_H
#define DIAG_FRAMES_H

#include <stdint.h>

#include <vector>

#include "osi_hdlc.h"

namespace diagtest {

using Bytes = std::vector<uint8_t>;

inline void le16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

inline void le32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

/* A packet: head {seq, len, type, subtype} and the payload; `lenDelta` makes
 * the head's length lie by that much. */
inline Bytes packet(uint8_t type, uint8_t subtype, const Bytes &payload = {}, uint32_t seq = 0x01020304,
                    int lenDelta = 0)
{
    Bytes p;
    le32(p, seq);
    le16(p, uint32_t(payload.size() + 8 + lenDelta));
    p.push_back(type);
    p.push_back(subtype);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

inline Bytes hdlc(const Bytes &raw)
{
    Bytes f(raw.size() * 2 + 2);
    f.resize(osiHdlcEncode(f.data(), raw.data(), raw.size()));
    return f;
}

/* The first packet of a frame (empty when there is none). */
inline Bytes unframe(const Bytes &frame)
{
    Bytes buf(frame.size());
    osiHdlcDecode_t d;
    osiHdlcDecodeInit(&d, buf.data(), buf.size(), 0);
    osiHdlcDecodePush(&d, frame.data(), frame.size());
    osiBuffer_t p = osiHdlcDecodeFetchPacket(&d);
    const auto *b = static_cast<const uint8_t *>(p.ptr);
    return Bytes(b, b + p.size);
}

} // namespace diagtest

#endif
