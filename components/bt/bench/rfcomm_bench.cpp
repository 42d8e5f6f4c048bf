/* The RFCOMM throughput workload (see run_rfcomm_bench.sh), on the virtual
 * clock against the scripted peer of the host stack's tests:
 *   run N    the peer opens the multiplexer (L2CAP MTU 1000) and a
 *            credit-based channel with 500-byte frames (the stack's
 *            largest); then N frames of 500 bytes go each way, the peer
 *            giving one credit back per frame; prints "ok" when every
 *            frame arrived whole
 * Not a test. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../test/rfcomm_peer.h"

namespace {

using namespace rfcommpeer;

constexpr UINT16 kFrame = 500; /* the stack's largest frame */
constexpr UINT8 kDlci = 2;

void run(int n)
{
    startStack();
    bt_stack_log_init(nullptr);
    UINT8 ch = 1;
    bt_stack_register_service_securitylevel(2, 1, 0);
    rse_srv_register_port(&ch, kOwner);
    openSession(1000);
    openDlc(kDlci, 7, kFrame);
    Bytes payload(kFrame);
    for (UINT16 i = 0; i < kFrame; i++)
        payload[i] = UINT8(i * 7 + 1);
    /* Data and credits in frames of their own, as Linux sends them: a full
     * frame leaves no room in the L2CAP MTU for a credit field. */
    const Bytes fromPeer = frame(kDlci, RFCOMM_UIH, payload), credit = frame(kDlci, RFCOMM_UIH | RFCOMM_PF, {}, 1);
    int delivered = 0, intact = 0, written = 0, sentWhole = 0;
    for (int i = 0; i < n; i++) {
        peerFrame(fromPeer);
        peerFrame(credit);
        written += write(kDlci, kFrame, 0x5A) == 0;
        sim::HostAllocScope host;
        for (auto &e : gLog->rse) {
            if (e.id == RSE_DATA_IND) {
                delivered++;
                intact += e.data == payload;
            }
        }
        for (auto &f : gLog->frames)
            sentWhole += f.size() >= kFrame + 4 && (f[0] >> 2) == kDlci;
        gLog->rse.clear();
        gLog->frames.clear();
    }
    bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    printf("%s delivered %d intact %d written %d sent %d\n",
           intact == n && written == n && sentWhole == n ? "ok" : "FAIL", delivered, intact, written, sentWhole);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "run") != 0) {
        fprintf(stderr, "usage: %s run N\n", argv[0]);
        return 2;
    }
    const int n = atoi(argv[2]);
    static Log log;
    gLog = &log;
    auto r = sim::runFirmware([n] { run(n); });
    return r.finished ? 0 : 1;
}
