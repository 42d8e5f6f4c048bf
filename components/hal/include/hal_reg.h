/* Peripheral register type.
 *
 * Register blocks are structs placed at their chip addresses whose fields are
 * `hal::Reg`. On the chip every access is a plain volatile load or store. In
 * the host build no memory exists behind those addresses: every access goes to
 * the register bus, which hands it to the peripheral's model (and is a point at
 * which the simulated core may take an interrupt or switch task). */
#ifndef HAL_REG_H
#define HAL_REG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#if !defined(__arm__)
/* Implemented by the register bus of the simulated chip. */
uint32_t halBusRead(uintptr_t address, unsigned bytes);
void halBusWrite(uintptr_t address, uint32_t value, unsigned bytes);
#endif
#ifdef __cplusplus
}

namespace hal {

template <typename T = uint32_t>
class Reg {
    static_assert(sizeof(T) <= 4, "registers are at most 32 bits");

public:
    T read() const
    {
#if defined(__arm__)
        return value_;
#else
        return static_cast<T>(halBusRead(reinterpret_cast<uintptr_t>(this), sizeof(T)));
#endif
    }

    void write(T value)
    {
#if defined(__arm__)
        value_ = value;
#else
        halBusWrite(reinterpret_cast<uintptr_t>(this), static_cast<uint32_t>(value), sizeof(T));
#endif
    }

    operator T() const { return read(); }
    Reg &operator=(T value)
    {
        write(value);
        return *this;
    }
    Reg &operator|=(T bits)
    {
        write(read() | bits);
        return *this;
    }
    Reg &operator&=(T bits)
    {
        write(read() & bits);
        return *this;
    }

    Reg() = delete;
    Reg(const Reg &) = delete;
    Reg &operator=(const Reg &) = delete;

private:
#if defined(__arm__)
    volatile T value_;
#else
    T value_; /* never touched on the host: it only gives the field its size */
#endif
};

/* Read-only padding between registers of a block. */
template <unsigned Bytes>
struct RegGap {
    uint8_t reserved[Bytes];
};

} // namespace hal

#endif /* __cplusplus */
#endif
