// nanopb callbacks for byte strings and repeated fields, and an encoder that
// writes into caller memory.

#include "calclib_pb.h"

extern "C" {

bool pbDecStringCallback(pb_istream_t *stream, const pb_field_t *field, void **arg)
{
    (void)field;
    auto *param = static_cast<pbStringDecodeParam_t *>(*arg);
    // nanopb limits the stream to this one field, so bytes_left is the string's length and cnt the
    // room for it. No terminator is written; a caller that wants C text must zero the buffer
    // first.
    if (param == nullptr || stream->bytes_left > param->cnt)
        return false;
    return pb_read(stream, static_cast<pb_byte_t *>(param->data), stream->bytes_left);
}

bool pbEncStringCallback(pb_ostream_t *stream, const pb_field_t *field, void *const *arg)
{
    const auto *param = static_cast<const pbStringEncodeParam_t *>(*arg);
    if (param == nullptr)
        return false;
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, static_cast<const pb_byte_t *>(param->data), param->cnt);
}

bool pbEncArrayCallback(pb_ostream_t *stream, const pb_field_t *field, void *const *arg)
{
    const auto *param = static_cast<const pbArrayEncodeParam_t *>(*arg);
    if (param == nullptr || param->encode == nullptr)
        return false;
    for (uint32_t idx = 0; idx < param->cnt; idx++) {
        // Every element gets its own tag, so the field is written unpacked. The encode function
        // must write the value alone.
        if (!pb_encode_tag_for_field(stream, field) || !param->encode(stream, param, idx))
            return false;
    }
    return true;
}

// nanopb calls this again for each element. The position lives in param->idx, so the caller must
// reset it before decoding another message.
bool pbDecArrayCallback(pb_istream_t *stream, const pb_field_t *field, void **arg)
{
    (void)field;
    auto *param = static_cast<pbArrayDecodeParam_t *>(*arg);
    if (param == nullptr || param->decode == nullptr || param->idx >= param->cnt)
        return false;
    if (!param->decode(stream, param, param->idx))
        return false;
    // Moves on only after a successful decode, so idx ends as the number of elements stored.
    param->idx++;
    return true;
}

int pbEncodeToMem(const pb_msgdesc_t *fields, const void *pbs, void *buf, size_t size)
{
    size_t encoded = 0;
    // This sizing pass already runs the encode callbacks, and pb_encode runs them again, so they
    // must give the same output both times.
    if (fields == nullptr || pbs == nullptr || !pb_get_encoded_size(&encoded, fields, pbs))
        return -1;
    // A null buffer asks for the size alone, and size is ignored.
    if (buf == nullptr)
        return static_cast<int>(encoded);
    if (size < encoded)
        return -1;
    // Bounded to exactly the computed size: a message that grows between the
    // two passes fails instead of running past it.
    pb_ostream_t stream = pb_ostream_from_buffer(static_cast<pb_byte_t *>(buf), encoded);
    if (!pb_encode(&stream, fields, pbs))
        return -1;
    return static_cast<int>(stream.bytes_written);
}

} // extern "C"
