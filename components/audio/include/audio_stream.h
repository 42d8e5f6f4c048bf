/* Readers, writers and the read buffer through which the codecs, the player
 * and the recorder reach files and pipes, and the stream format chosen from
 * a file name. Readers and writers are small objects whose first member is
 * their operations table. */
#ifndef AUDIO_STREAM_H
#define AUDIO_STREAM_H

#include <stdio.h> /* SEEK_SET, SEEK_CUR, SEEK_END for seek */

#include "audio_frame.h"
#include "osi_compiler.h"
#include "osi_pipe.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    AUSTREAM_FORMAT_UNKNOWN = 0,
    AUSTREAM_FORMAT_PCM = 1,
    AUSTREAM_FORMAT_WAVPCM = 2,
    AUSTREAM_FORMAT_MP3 = 3,
    AUSTREAM_FORMAT_AMRNB = 4,
    AUSTREAM_FORMAT_AMRWB = 5,
    AUSTREAM_FORMAT_SBC = 6,
} auStreamFormat_t;

typedef struct auReaderOps auReaderOps_t;
typedef struct {
    const auReaderOps_t *ops;
} auReader_t;
struct auReaderOps {
    void (*destroy)(auReader_t *d);
    int (*read)(auReader_t *d, void *buf, unsigned size);
    int (*seek)(auReader_t *d, int offset, int whence); /* NULL: not seekable */
    bool (*is_eof)(auReader_t *d);
};

typedef struct auWriterOps auWriterOps_t;
typedef struct {
    const auWriterOps_t *ops;
} auWriter_t;
struct auWriterOps {
    void (*destroy)(auWriter_t *d);
    int (*write)(auWriter_t *d, const void *buf, unsigned size);
    int (*seek)(auWriter_t *d, int offset, int whence); /* NULL: not seekable */
};

typedef struct {
    uint8_t *buf;
    uint32_t size;       /* bytes held in buf */
    uint32_t pos;        /* next byte to consume */
    uint32_t file_pos;   /* stream position of the byte at pos */
    uint32_t data_start; /* where the audio data begins */
    uint32_t data_end;   /* where it ends; all ones: no limit */
} auReadBuf_t;

auStreamFormat_t auStreamFormatBySuffix(const char *fname);

void auReaderDelete(auReader_t *d);
int auReaderRead(auReader_t *d, void *buf, unsigned size);
bool auReaderIsSeekable(auReader_t *d);
int auReaderSeek(auReader_t *d, int offset, int whence);
int auReaderReadAt(auReader_t *d, int offset, void *buf, unsigned size);
int auReaderDrop(auReader_t *d, unsigned size);
bool auReaderIsEof(auReader_t *d);
auReader_t *auFileReaderCreate(const char *fname);
auReader_t *auPipeReaderCreate(osiPipe_t *pipe);
auReader_t *auPipeReaderSetWait(auReader_t *d, unsigned timeout);

void auWriterDelete(auWriter_t *d);
int auWriterWrite(auWriter_t *d, const void *buf, unsigned size);
int auWriterSeek(auWriter_t *d, int offset, int whence);
auWriter_t *auPipeWriterCreate(osiPipe_t *pipe);

void auReadBufInit(auReadBuf_t *d, uint8_t *buf);
void auReadBufReset(auReadBuf_t *d, uint32_t file_pos);
/* Makes at least `size` bytes available from pos as far as the stream
 * allows; returns the bytes held from pos (the area must hold `size`). */
unsigned auReadBufFetch(auReadBuf_t *d, auReader_t *reader, unsigned size);
bool auReadBufSkip(auReadBuf_t *d, auReader_t *reader, unsigned size);

OSI_EXTERN_C_END

#endif
