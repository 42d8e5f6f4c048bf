/* The modem's world, virtual-SIM part: when the application processor says
 * a SIM works with an emulated card (card mode 0x11 or 0x21), the modem
 * takes that card instead of the one in the slot: it asks for its answer to
 * reset, reads its IMSI and ICCID with APDUs (SELECT, READ BINARY) and
 * registers with it; while the card is in use the modem polls it (STATUS
 * every second), and a card that stops answering, or a card mode back to
 * the physical card, is a card removal. The checks run when the radio is
 * switched on and when the start-up names the SIM's kind. Guarded by the
 * chip lock. */
#include <string.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfw_event.h"
#include "cfw_rpc_modem.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "world_internal.h"

namespace sim::modem::world {
namespace {

namespace cfwm = ::sim::modem::rpc::cfw;
using Lock = std::lock_guard<ChipLock>;

constexpr uint16_t kModeSoft = 0x11, kModeEmulated = 0x21;
constexpr uint16_t kEfIccid = 0x2FE2, kEfImsi = 0x6F07;
constexpr uint64_t kPollMs = 1000;

std::array<VirtualCard, kSims> gVirtual;
/* Bumped whenever a card is taken or dropped, so that an old poll stops. */
std::array<unsigned, kSims> gGeneration{};

using Done = std::function<void(bool ok, std::vector<uint8_t> data)>;

bool statusOk(uint16_t sw) { return sw == 0x9000 || (sw >> 8) == 0x91 || (sw >> 8) == 0x61; }

/* One APDU to the emulated card. */
void apdu(unsigned sim, std::vector<uint8_t> command, Done done)
{
    uint16_t room = 280;
    const bool sent = cfwm::callAp_sim_VsimProcessApduCB(
        uint16_t(command.size()), &room, uint8_t(sim), command.data(),
        [sim, done](int error, const OPAR_sim_VsimProcessApduCB *a) {
            Lock lock(chipLock());
            HostAllocScope host;
            if (error != 0 || a == nullptr || !statusOk(a->result)) {
                done(false, {});
                return;
            }
            gVirtual[sim].apdus++;
            done(true, std::vector<uint8_t>(a->RxData, a->RxData + (a->RxSize > 280 ? 280 : a->RxSize)));
        });
    if (!sent)
        done(false, {});
}

/* SELECT the file, then READ BINARY of `length` bytes. */
void readFile(unsigned sim, uint16_t fid, uint8_t length, Done done)
{
    apdu(sim, {0x00, 0xA4, 0x00, 0x04, 0x02, uint8_t(fid >> 8), uint8_t(fid)},
         [sim, length, done](bool ok, std::vector<uint8_t>) {
             if (!ok) {
                 done(false, {});
                 return;
             }
             apdu(sim, {0x00, 0xB0, 0x00, 0x00, length}, done);
         });
}

/* EF IMSI: a length byte, then the digits two a byte, low nibble first,
 * after the parity nibble. */
std::string imsiOf(const std::vector<uint8_t> &ef)
{
    std::string digits;
    if (ef.size() < 2 || ef[0] == 0 || ef[0] > 8 || ef.size() < size_t(ef[0]) + 1)
        return "";
    for (size_t i = 1; i <= ef[0]; i++) {
        const uint8_t lo = ef[i] & 0x0F, hi = ef[i] >> 4;
        if (i > 1 && lo <= 9)
            digits += char('0' + lo);
        if (hi <= 9)
            digits += char('0' + hi);
    }
    return digits;
}

/* EF ICCID: 10 bytes of swapped digits. */
std::string iccidOf(const std::vector<uint8_t> &ef)
{
    std::string digits;
    for (size_t i = 0; i < ef.size() && i < 10; i++) {
        const uint8_t lo = ef[i] & 0x0F, hi = ef[i] >> 4;
        if (lo <= 9)
            digits += char('0' + lo);
        if (hi <= 9)
            digits += char('0' + hi);
    }
    return digits;
}

/* `why` names the cause for a reader of the code. */
void dropVirtual(unsigned sim, const char *why)
{
    if (!gVirtual[sim].active)
        return;
    (void)why;
    gVirtual[sim].active = false;
    gVirtual[sim].removals++;
    gGeneration[sim]++;
    simRemoved(sim);
}

void poll(unsigned sim, unsigned generation)
{
    Lock lock(chipLock());
    if (generation != gGeneration[sim] || !gVirtual[sim].active)
        return;
    SimWorld *s = simWorld(sim);
    if (s == nullptr || s->comm == 0) {
        /* Radio off: the card rests until the radio is switched on again. */
        return;
    }
    apdu(sim, {0x80, 0xF2, 0x00, 0x0C, 0x00}, [sim, generation](bool ok, std::vector<uint8_t>) {
        if (generation != gGeneration[sim])
            return;
        if (!ok) {
            dropVirtual(sim, "no answer to STATUS");
            return;
        }
        sim::modem::postAfter(kPollMs, [sim, generation] { poll(sim, generation); });
    });
}

void takeVirtual(unsigned sim, uint16_t mode)
{
    uint8_t room = 100;
    const bool sent = cfwm::callAp_sim_VsimResetCB(&room, uint8_t(sim), [sim, mode](int error,
                                                                                   const OPAR_sim_VsimResetCB *a) {
        Lock lock(chipLock());
        HostAllocScope host;
        if (error != 0 || a == nullptr || a->result != 0 || a->ATRSize == 0 || a->ATRSize > 100) {
            dropVirtual(sim, "no answer to reset");
            return;
        }
        std::vector<uint8_t> atr(a->ATRData, a->ATRData + a->ATRSize);
        readFile(sim, kEfImsi, 9, [sim, mode, atr](bool ok, std::vector<uint8_t> ef) {
            const std::string imsi = ok ? imsiOf(ef) : "";
            if (imsi.size() < 6) {
                dropVirtual(sim, "no IMSI");
                return;
            }
            readFile(sim, kEfIccid, 10, [sim, mode, atr, imsi](bool ok2, std::vector<uint8_t> ef2) {
                std::string iccid = ok2 ? iccidOf(ef2) : "";
                if (iccid.size() != 20)
                    iccid = "8900000000000000000" + std::to_string(sim);
                SimWorld *s = simWorld(sim);
                VirtualCard &v = gVirtual[sim];
                const bool fresh = !v.active;
                if (fresh)
                    v.physical = s->card;
                v.active = true;
                v.mode = mode;
                v.atr = atr;
                v.imsi = imsi;
                gGeneration[sim]++;
                SimCard card = v.physical;
                card.imsi = imsi;
                card.iccid = iccid;
                card.pinEnabled = false;
                simInserted(sim, card);
                const unsigned generation = gGeneration[sim];
                sim::modem::postAfter(kPollMs, [sim, generation] { poll(sim, generation); });
            });
        });
    });
    if (!sent)
        dropVirtual(sim, "the application processor cannot be asked");
}

} // namespace

void virtualCardCheck(unsigned sim)
{
    if (sim >= kSims)
        return;
    cfwm::callAp_sim_GetSimCardModeCB(uint8_t(sim), [sim](int error, const OPAR_sim_GetSimCardModeCB *a) {
        Lock lock(chipLock());
        const uint16_t mode = error == 0 && a != nullptr ? a->result : 0;
        if (mode == kModeSoft || mode == kModeEmulated) {
            if (!gVirtual[sim].active || gVirtual[sim].mode != mode)
                takeVirtual(sim, mode);
            else
                poll(sim, gGeneration[sim]);
            return;
        }
        dropVirtual(sim, "the application processor chose the physical card");
    });
}

void resetVirtualCards()
{
    HostAllocScope host;
    for (VirtualCard &v : gVirtual)
        v = VirtualCard{};
    for (unsigned &g : gGeneration)
        g++;
}

VirtualCard virtualCard(unsigned sim)
{
    Lock lock(chipLock());
    HostAllocScope host;
    return sim < kSims ? gVirtual[sim] : VirtualCard{};
}

} // namespace sim::modem::world
