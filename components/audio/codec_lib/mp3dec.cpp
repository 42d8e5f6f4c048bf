/* The MP3 frame decoder over libmpg123 (see mp3dec.h). */
#include "mp3dec.h"

#include <string.h>

#include <mpg123.h>

namespace {

struct Header {
    int bytes, channels, hz, layer, kbps, samples;
};

/* Bit rates (kbit/s) by [MPEG-1?][layer-1][index]. */
const int16_t kBitrates[2][3][15] = {
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
};
const int kRates[3] = {44100, 48000, 32000};

/* A frame header at p (4 bytes), or false. Free-format frames are not
 * accepted (their length is not in the header). */
bool parseHeader(const uint8_t *p, Header *h)
{
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return false;
    int version = (p[1] >> 3) & 3; /* 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1 */
    int layer = 4 - ((p[1] >> 1) & 3);
    int bitrateIndex = p[2] >> 4;
    int rateIndex = (p[2] >> 2) & 3;
    if (version == 1 || layer == 4 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return false;
    bool mpeg1 = version == 3;
    int hz = kRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    int kbps = kBitrates[mpeg1][layer - 1][bitrateIndex];
    int padding = (p[2] >> 1) & 1;
    h->layer = layer;
    h->hz = hz;
    h->kbps = kbps;
    h->channels = (p[3] >> 6) == 3 ? 1 : 2;
    if (layer == 1) {
        h->samples = 384;
        h->bytes = (12 * kbps * 1000 / hz + padding) * 4;
    } else {
        h->samples = layer == 3 && !mpeg1 ? 576 : 1152;
        h->bytes = h->samples / 8 * kbps * 1000 / hz + padding;
    }
    return h->bytes > 4;
}

/* The same stream goes on after a frame: version, layer and rate agree. */
bool sameStream(const uint8_t *a, const uint8_t *b)
{
    return (a[1] & 0xFE) == (b[1] & 0xFE) && ((a[2] ^ b[2]) & 0x0C) == 0;
}

mpg123_handle *handleOf(mp3dec_t *dec) { return static_cast<mpg123_handle *>(dec->handle); }

} // namespace

bool mp3dec_init(mp3dec_t *dec)
{
    if (dec->handle != nullptr) {
        mpg123_close(handleOf(dec));
        return mpg123_open_feed(handleOf(dec)) == MPG123_OK;
    }
    mpg123_init();
    int err = 0;
    mpg123_handle *mh = mpg123_new(nullptr, &err);
    if (mh == nullptr)
        return false;
    mpg123_param(mh, MPG123_FLAGS, MPG123_QUIET | MPG123_IGNORE_INFOFRAME, 0);
    mpg123_format_none(mh);
    const long *rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; i++)
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(mh) != MPG123_OK) {
        mpg123_delete(mh);
        return false;
    }
    dec->handle = mh;
    return true;
}

void mp3dec_exit(mp3dec_t *dec)
{
    if (dec->handle != nullptr)
        mpg123_delete(handleOf(dec));
    dec->handle = nullptr;
}

int mp3dec_decode_frame(mp3dec_t *dec, const uint8_t *mp3, int mp3_bytes, mp3d_sample_t *pcm,
                        mp3dec_frame_info_t *info)
{
    memset(info, 0, sizeof(*info));
    Header h = {};
    int at = 0;
    for (; at + 4 <= mp3_bytes; at++) {
        if (!parseHeader(mp3 + at, &h))
            continue;
        /* A false sync is told by the header that must follow the frame. */
        int next = at + h.bytes;
        if (next + 4 <= mp3_bytes && !sameStream(mp3 + at, mp3 + next))
            continue;
        if (next > mp3_bytes)
            break; /* the frame is not whole yet */
        break;
    }
    if (at + 4 > mp3_bytes || at + h.bytes > mp3_bytes || h.bytes == 0) {
        /* Everything before a possible frame start may go. */
        info->frame_bytes = at + 4 > mp3_bytes ? (mp3_bytes > 3 ? mp3_bytes - 3 : 0) : at;
        return 0;
    }
    info->frame_bytes = at + h.bytes;
    info->channels = h.channels;
    info->hz = h.hz;
    info->layer = h.layer;
    info->bitrate_kbps = h.kbps;
    if (pcm == nullptr)
        return h.samples;
    size_t want = size_t(h.samples) * h.channels * 2;
    memset(pcm, 0, want);
    if (dec->handle == nullptr)
        return -1;
    size_t done = 0;
    int rc = mpg123_decode(handleOf(dec), mp3 + at, size_t(h.bytes), reinterpret_cast<unsigned char *>(pcm), want,
                           &done);
    while (rc == MPG123_NEW_FORMAT && done < want) {
        size_t more = 0;
        rc = mpg123_decode(handleOf(dec), nullptr, 0, reinterpret_cast<unsigned char *>(pcm) + done, want - done,
                           &more);
        done += more;
    }
    if (rc == MPG123_ERR)
        return -1;
    /* A frame the library keeps back (its look-ahead) leaves silence. */
    return h.samples;
}
