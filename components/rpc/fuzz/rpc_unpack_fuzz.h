/* What the event-unpacker fuzz target and its standalone driver share. */
#ifndef RPC_UNPACK_FUZZ_H
#define RPC_UNPACK_FUZZ_H

#include <stddef.h>
#include <stdint.h>

/* Bytes of an input before the payload: row, failing allocation, message
 * size, par1, par2, par3, the modem's word. */
constexpr size_t kFuzzUnpackHeader = 18;
/* The one address of the fake modem memory that reads back a word. */
constexpr uint32_t kFuzzModemWordAddress = 0x80001000u;

/* Inputs so far whose event was unpacked into at least one block. */
uint64_t rpcUnpackFuzzAccepted(void);

#endif
