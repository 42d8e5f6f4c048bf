/* File and pipe readers, the pipe writer, the read buffer and the stream
 * format of a file name. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'U', 'S', 'T')

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "audio_stream.h"
#include "osi_api.h"
#include "vfs.h"

namespace {

// Gives audio code one way to read and write bytes, whatever lies behind it. Each concrete reader
// or writer starts with a base holding a table of function pointers; the public functions check
// for a null object or a missing operation, then dispatch through that table. Pipe objects only
// borrow their pipe, while a file reader owns its descriptor. The read buffer sits on top of a
// reader: after auReadBufInit, callers fetch bytes, use them at pos and skip them, and file_pos
// stays the stream position of the byte at pos.
constexpr unsigned kDropPiece = 64;

struct FileReader {
    // Must stay the first member: the operations cast the auReader_t pointer straight back to
    // FileReader.
    auReader_t base;
    int fd;
};

struct PipeReader {
    auReader_t base;
    osiPipe_t *pipe;
    unsigned timeout;
};

struct PipeWriter {
    auWriter_t base;
    osiPipe_t *pipe;
    unsigned timeout;
};

void fileDestroy(auReader_t *d)
{
    auto *r = reinterpret_cast<FileReader *>(d);
    vfs_close(r->fd);
    free(r);
}

int fileRead(auReader_t *d, void *buf, unsigned size)
{
    return int(vfs_read(reinterpret_cast<FileReader *>(d)->fd, buf, size));
}

int fileSeek(auReader_t *d, int offset, int whence)
{
    return int(vfs_lseek(reinterpret_cast<FileReader *>(d)->fd, offset, whence));
}

bool fileIsEof(auReader_t *d)
{
    int fd = reinterpret_cast<FileReader *>(d)->fd;
    struct stat st;
    // A failed stat or seek counts as the end, so a loop that reads until the end still stops.
    if (vfs_fstat(fd, &st) != 0)
        return true;
    off_t pos = vfs_lseek(fd, 0, SEEK_CUR);
    return pos < 0 || pos >= st.st_size;
}

const auReaderOps_t kFileReaderOps = {fileDestroy, fileRead, fileSeek, fileIsEof};

// Frees the wrapper only; the pipe stays with whoever passed it in.
void pipeReaderDestroy(auReader_t *d) { free(d); }

int pipeRead(auReader_t *d, void *buf, unsigned size)
{
    auto *r = reinterpret_cast<PipeReader *>(d);
    return osiPipeReadAll(r->pipe, buf, size, r->timeout);
}

bool pipeIsEof(auReader_t *d) { return osiPipeIsEof(reinterpret_cast<PipeReader *>(d)->pipe); }

// The null seek entry makes auReaderIsSeekable false, so auReaderDrop discards pipe data by
// reading it.
const auReaderOps_t kPipeReaderOps = {pipeReaderDestroy, pipeRead, nullptr, pipeIsEof};

void pipeWriterDestroy(auWriter_t *d) { free(d); }

int pipeWrite(auWriter_t *d, const void *buf, unsigned size)
{
    auto *w = reinterpret_cast<PipeWriter *>(d);
    return osiPipeWriteAll(w->pipe, buf, size, w->timeout);
}

const auWriterOps_t kPipeWriterOps = {pipeWriterDestroy, pipeWrite, nullptr};

bool isPipeReader(const auReader_t *d) { return d != nullptr && d->ops == &kPipeReaderOps; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool sameText(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        if (lower(*a) != lower(*b))
            return false;
    }
    // The loop stops at the end of the shorter text, so this holds only if both ended together:
    // ".mp" against ".mp3" compares the terminator with '3' and fails.
    return *a == *b;
}

} // namespace

extern "C" auStreamFormat_t auStreamFormatBySuffix(const char *fname)
{
    if (fname == nullptr)
        return AUSTREAM_FORMAT_UNKNOWN;
    // The last dot counts: "a.b.MP3" yields ".MP3", which matches ".mp3" because case is ignored.
    const char *dot = strrchr(fname, '.');
    if (dot == nullptr)
        return AUSTREAM_FORMAT_UNKNOWN;
    static const struct {
        const char *suffix;
        auStreamFormat_t format;
    } kSuffixes[] = {
        {".pcm", AUSTREAM_FORMAT_PCM}, {".wav", AUSTREAM_FORMAT_WAVPCM}, {".mp3", AUSTREAM_FORMAT_MP3},
        {".amr", AUSTREAM_FORMAT_AMRNB}, {".awb", AUSTREAM_FORMAT_AMRWB}, {".sbc", AUSTREAM_FORMAT_SBC},
    };
    for (const auto &s : kSuffixes) {
        if (sameText(dot, s.suffix))
            return s.format;
    }
    return AUSTREAM_FORMAT_UNKNOWN;
}

extern "C" void auReaderDelete(auReader_t *d)
{
    if (d != nullptr && d->ops->destroy != nullptr)
        d->ops->destroy(d);
}

extern "C" int auReaderRead(auReader_t *d, void *buf, unsigned size)
{
    if (d == nullptr || d->ops->read == nullptr)
        return -1;
    return d->ops->read(d, buf, size);
}

extern "C" bool auReaderIsSeekable(auReader_t *d) { return d != nullptr && d->ops->seek != nullptr; }

extern "C" int auReaderSeek(auReader_t *d, int offset, int whence)
{
    if (!auReaderIsSeekable(d))
        return -1;
    return d->ops->seek(d, offset, whence);
}

extern "C" int auReaderReadAt(auReader_t *d, int offset, void *buf, unsigned size)
{
    if (auReaderSeek(d, offset, SEEK_SET) < 0)
        return -1;
    return auReaderRead(d, buf, size);
}

extern "C" int auReaderDrop(auReader_t *d, unsigned size)
{
    if (d == nullptr)
        return -1;
    if (auReaderIsSeekable(d))
        return auReaderSeek(d, int(size), SEEK_CUR) < 0 ? -1 : 0;
    uint8_t scratch[kDropPiece];
    // Dropping 150 bytes reads pieces of 64, 64 and 22. A short read just continues with the rest,
    // but an end or error before the full count gives -1, with the bytes read so far gone.
    while (size > 0) {
        unsigned n = size < kDropPiece ? size : kDropPiece;
        int got = auReaderRead(d, scratch, n);
        if (got <= 0)
            return -1;
        size -= unsigned(got);
    }
    return 0;
}

extern "C" bool auReaderIsEof(auReader_t *d)
{
    if (d == nullptr || d->ops->is_eof == nullptr)
        return true;
    return d->ops->is_eof(d);
}

extern "C" auReader_t *auFileReaderCreate(const char *fname)
{
    if (fname == nullptr)
        return nullptr;
    int fd = vfs_open(fname, O_RDONLY);
    if (fd < 0)
        return nullptr;
    auto *r = static_cast<FileReader *>(calloc(1, sizeof(FileReader)));
    if (r == nullptr) {
        // No reader exists yet to own the descriptor, so it has to be closed here.
        vfs_close(fd);
        return nullptr;
    }
    r->base.ops = &kFileReaderOps;
    r->fd = fd;
    return &r->base;
}

extern "C" auReader_t *auPipeReaderCreate(osiPipe_t *pipe)
{
    if (pipe == nullptr)
        return nullptr;
    // calloc leaves timeout at 0 until auPipeReaderSetWait changes it.
    auto *r = static_cast<PipeReader *>(calloc(1, sizeof(PipeReader)));
    if (r == nullptr)
        return nullptr;
    r->base.ops = &kPipeReaderOps;
    r->pipe = pipe;
    return &r->base;
}

extern "C" auReader_t *auPipeReaderSetWait(auReader_t *d, unsigned timeout)
{
    // Only a pipe reader has the timeout field. Other readers, and null, are passed back
    // untouched, so the call can be wrapped around a create call.
    if (isPipeReader(d))
        reinterpret_cast<PipeReader *>(d)->timeout = timeout;
    return d;
}

extern "C" void auWriterDelete(auWriter_t *d)
{
    if (d != nullptr && d->ops->destroy != nullptr)
        d->ops->destroy(d);
}

extern "C" int auWriterWrite(auWriter_t *d, const void *buf, unsigned size)
{
    if (d == nullptr || d->ops->write == nullptr)
        return -1;
    return d->ops->write(d, buf, size);
}

extern "C" int auWriterSeek(auWriter_t *d, int offset, int whence)
{
    if (d == nullptr || d->ops->seek == nullptr)
        return -1;
    return d->ops->seek(d, offset, whence);
}

extern "C" auWriter_t *auPipeWriterCreate(osiPipe_t *pipe)
{
    if (pipe == nullptr)
        return nullptr;
    auto *w = static_cast<PipeWriter *>(calloc(1, sizeof(PipeWriter)));
    if (w == nullptr)
        return nullptr;
    w->base.ops = &kPipeWriterOps;
    w->pipe = pipe;
    return &w->base;
}

extern "C" void auReadBufInit(auReadBuf_t *d, uint8_t *buf)
{
    // The buffer stays the caller's and its capacity is not recorded, so no fetch may ask for more
    // than it holds.
    d->buf = buf;
    d->size = 0;
    d->pos = 0;
    d->file_pos = 0;
    d->data_start = 0;
    // No upper limit until the caller sets the real end of the data.
    d->data_end = UINT32_MAX;
}

extern "C" void auReadBufReset(auReadBuf_t *d, uint32_t file_pos)
{
    // Forgets the held bytes but does not move the reader; the caller must bring it to file_pos
    // itself. The data limits are kept.
    d->size = 0;
    d->pos = 0;
    d->file_pos = file_pos;
}

extern "C" unsigned auReadBufFetch(auReadBuf_t *d, auReader_t *reader, unsigned size)
{
    unsigned held = d->size - d->pos;
    // May return more than size. A result below size tells the caller that the data ran short.
    if (held >= size)
        return held;
    if (d->pos >= d->size) {
        d->size = 0;
        d->pos = 0;
    } else if (d->pos > 0) {
        // Moving the unread bytes to the front makes room behind them. With size 100 and pos 80, a
        // fetch of 50 moves 20 bytes down and reads 30 more, so the buffer is filled to 50 at
        // most.
        memmove(d->buf, d->buf + d->pos, held);
        d->size = held;
        d->pos = 0;
    }
    unsigned want = size - held;
    if (!isPipeReader(reader)) {
        // The reader stands just behind the held bytes. With file_pos 1000, 20 bytes held and
        // data_end 1030, a want of 30 is cut to 10, which keeps trailing non-audio data out. Pipe
        // readers are not limited this way.
        uint32_t end_of_held = d->file_pos + held;
        if (end_of_held >= d->data_end)
            want = 0;
        else if (want > d->data_end - end_of_held)
            want = d->data_end - end_of_held;
    }
    if (want > 0) {
        int got = auReaderRead(reader, d->buf + d->size, want);
        if (got > 0)
            d->size += unsigned(got);
    }
    return d->size - d->pos;
}

extern "C" bool auReadBufSkip(auReadBuf_t *d, auReader_t *reader, unsigned size)
{
    d->file_pos += size;
    unsigned held = d->size - d->pos;
    // Bytes not yet held are dropped from the reader itself: with 20 held, a skip of 50 drops 30
    // there and empties the buffer.
    if (held < size) {
        if (auReaderDrop(reader, size - held) < 0)
            return false;
        d->size = 0;
        d->pos = 0;
    } else {
        d->pos += size;
    }
    return true;
}
