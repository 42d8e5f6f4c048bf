/* Per-element coders of the AT settings messages: each one encodes or
 * decodes one element of an array field (a SIM record, a context record, a
 * jamming-detection record) and is plugged into the array callbacks of
 * calclib_pb.h. */
#ifndef AT_CFG_PB_H
#define AT_CFG_PB_H

#include "at_cfg.h"
#include "calclib_pb.h"

OSI_EXTERN_C_BEGIN

bool atCfgSimProfileEncode(pb_ostream_t *stream, const pbArrayEncodeParam_t *param, uint32_t idx);
bool atCfgSimProfileDecode(pb_istream_t *stream, pbArrayDecodeParam_t *param, uint32_t idx);
bool atCfgJammingSettingEncode(pb_ostream_t *stream, const pbArrayEncodeParam_t *param, uint32_t idx);
bool atCfgJammingDetectDecode(pb_istream_t *stream, pbArrayDecodeParam_t *param, uint32_t idx);
bool atCfgCidInfoEncode(pb_ostream_t *stream, const pbArrayEncodeParam_t *param, uint32_t idx);
bool atCfgCidInfoDecode(pb_istream_t *stream, pbArrayDecodeParam_t *param, uint32_t idx);
bool atCfgSimAutoSaveEncode(pb_ostream_t *stream, const pbArrayEncodeParam_t *param, uint32_t idx);
bool atCfgSimAutoSaveDecode(pb_istream_t *stream, pbArrayDecodeParam_t *param, uint32_t idx);

/* The at-rest form of a context password: a 4-byte marker then the 64 bytes
 * under a keystream bound to the context's position. A plain form (at most
 * 64 bytes, from files written before protection) is still read. */
#define AT_CFG_PASSWORD_SIZE 64
#define AT_CFG_PASSWORD_SEALED_SIZE 68
void atCfgPasswordSeal(const uint8_t *plain, uint32_t slot, uint8_t *sealed);
/* `len` bytes of a stored field into the 64-byte password: false when the
 * field is neither a sealed nor a plain password. */
bool atCfgPasswordOpen(const uint8_t *stored, size_t len, uint32_t slot, uint8_t *plain);

OSI_EXTERN_C_END

#endif
