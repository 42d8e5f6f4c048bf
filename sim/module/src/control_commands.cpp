/* The control socket's command table: what a person or a test can change
 * in the modem's world. Each row calls the world's scenario functions
 * (sim_modem_world.h), which take the chip lock and send the indications a
 * real network would. A new scenario is one row here. */
#include <stdlib.h>

#include <mutex>
#include <sstream>

#include "control_socket.h"
#include "control_wifi.h"
#include "drv_md_ipc.h"
#include "drv_pmic_intr.h"
#include "hal_mailbox.h"
#include "sim_chip.h"
#include "sim_pmic.h"
#include "sim_gpio.h"
#include "sim_keypad.h"
#include "sim_mailbox.h"
#include "sim_modem.h"
#include "sim_modem_image.h"
#include "sim_modem_world.h"

namespace sim::module::control {

namespace {

namespace world = ::sim::modem::world;

/* A whole decimal number within [lo, hi]. */
bool number(const std::string &word, long lo, long hi, long *value)
{
    if (word.empty() || word.size() > 11)
        return false;
    char *end = nullptr;
    long v = strtol(word.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || v < lo || v > hi)
        return false;
    *value = v;
    return true;
}

const char *regName(world::Reg reg)
{
    switch (reg) {
    case world::Reg::NotRegistered:
        return "none";
    case world::Reg::Home:
        return "home";
    case world::Reg::Searching:
        return "searching";
    case world::Reg::Denied:
        return "denied";
    case world::Reg::Roaming:
        return "roaming";
    default:
        return "unknown";
    }
}

bool regOf(const std::string &word, world::Reg *reg)
{
    for (world::Reg r : {world::Reg::NotRegistered, world::Reg::Home, world::Reg::Searching, world::Reg::Denied,
                         world::Reg::Unknown, world::Reg::Roaming}) {
        if (word == regName(r)) {
            *reg = r;
            return true;
        }
    }
    return false;
}

/* ---- the commands ---- */

Reply help(const Args &)
{
    std::string text;
    for (const Command &c : commands())
        text += std::string(text.empty() ? "" : "; ") + c.name + (c.usage[0] ? " " : "") + c.usage;
    return ok(text);
}

Reply status(const Args &a)
{
    if (!a.words.empty())
        return error("usage: status [sim=N]");
    world::SimWorld s = world::snapshot(a.sim);
    std::ostringstream out;
    out << "modem=" << (modem::released() ? "running" : "reset");
    std::string refusal = modem::bootRefusal();
    if (!refusal.empty())
        out << " refused=\"" << refusal << "\"";
    out << " sim=" << a.sim << " present=" << (s.present ? 1 : 0) << " reg=" << regName(s.reg)
        << " plmn=" << s.op.plmn << " attached=" << (s.attached ? 1 : 0) << " rsrp=" << s.cell.rsrp
        << " rsrq=" << s.cell.rsrq << " rssi=" << s.cell.rssi << " sinr=" << s.cell.sinr << " tac=" << s.cell.tac
        << " cell=" << s.cell.cellId << " auth=" << unsigned(s.authStatus)
        << " card=" << (s.cardPowered ? "on" : "off");
    return ok(out.str());
}

Reply signal(const Args &a)
{
    const char *usage = "signal <rsrp -140..-44> <rsrq -20..-3> <rssi -113..-51> <sinr -20..30> [sim=N]";
    long v[4];
    if (a.words.size() != 4 || !number(a.words[0], -140, -44, &v[0]) || !number(a.words[1], -20, -3, &v[1]) ||
        !number(a.words[2], -113, -51, &v[2]) || !number(a.words[3], -20, 30, &v[3]))
        return error(std::string("usage: ") + usage);
    world::setSignal(a.sim, int16_t(v[0]), int16_t(v[1]), int16_t(v[2]), int16_t(v[3]));
    return ok();
}

Reply reg(const Args &a)
{
    const char *usage = "reg <home|roaming|searching|denied|none|unknown> [reject-cause 0..255] [sim=N]";
    world::Reg r;
    long cause = 0;
    if (a.words.empty() || a.words.size() > 2 || !regOf(a.words[0], &r) ||
        (a.words.size() == 2 && !number(a.words[1], 0, 255, &cause)))
        return error(std::string("usage: ") + usage);
    world::setRegistration(a.sim, r, uint8_t(cause));
    return ok();
}

Reply network(const Args &a)
{
    if (a.words.size() != 1 || (a.words[0] != "lose" && a.words[0] != "return"))
        return error("usage: network <lose|return> [sim=N]");
    if (a.words[0] == "lose") {
        world::loseNetwork(a.sim);
    } else {
        world::SimWorld s = world::snapshot(a.sim);
        world::setRegistration(a.sim, s.op.plmn == world::Operator{}.plmn ? world::Reg::Home : world::Reg::Roaming);
    }
    return ok();
}

Reply cell(const Args &a)
{
    const char *usage = "cell <tac 0..65535> <cell-id 0..268435455> <pci 0..503> <earfcn 0..262143> [sim=N]";
    long v[4];
    if (a.words.size() != 4 || !number(a.words[0], 0, 65535, &v[0]) || !number(a.words[1], 0, 268435455, &v[1]) ||
        !number(a.words[2], 0, 503, &v[2]) || !number(a.words[3], 0, 262143, &v[3]))
        return error(std::string("usage: ") + usage);
    world::Cell c = world::snapshot(a.sim).cell;
    c.tac = uint16_t(v[0]);
    c.cellId = uint32_t(v[1]);
    c.pci = uint16_t(v[2]);
    c.earfcn = uint32_t(v[3]);
    world::changeCell(a.sim, c);
    return ok();
}

bool plmnValid(const std::string &plmn)
{
    if (plmn.size() != 5 && plmn.size() != 6)
        return false;
    for (char c : plmn) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool nameValid(const std::string &name) { return !name.empty() && name.size() <= 32; }

Reply roam(const Args &a)
{
    const char *usage = "roam <plmn 5-6 digits|home> [long-name] [short-name] [sim=N]";
    if (a.words.empty() || a.words.size() > 3)
        return error(std::string("usage: ") + usage);
    world::Operator op;
    if (a.words[0] != "home") {
        if (!plmnValid(a.words[0]) || (a.words.size() > 1 && !nameValid(a.words[1])) ||
            (a.words.size() > 2 && !nameValid(a.words[2])))
            return error(std::string("usage: ") + usage);
        op.plmn = a.words[0];
        op.longName = a.words.size() > 1 ? a.words[1] : "Roaming Network";
        op.shortName = a.words.size() > 2 ? a.words[2] : op.longName.substr(0, 16);
    }
    world::setOperator(a.sim, op);
    return ok();
}

Reply detach(const Args &a)
{
    if (!a.words.empty())
        return error("usage: detach [sim=N]");
    world::networkDetach(a.sim);
    return ok();
}

/* The card's PIN state and the attempts left (PIN1 and PUK1). */
Reply pin(const Args &a)
{
    const char *usage = "pin <ready|disabled|pin|puk|blocked> [pin-tries 0..3] [puk-tries 0..10] [sim=N]";
    static const struct {
        const char *name;
        uint8_t auth;
    } kStates[] = {{"ready", 1}, {"disabled", 20}, {"pin", 2}, {"puk", 3}, {"blocked", 18}};
    if (a.words.empty() || a.words.size() > 3)
        return error(std::string("usage: ") + usage);
    int auth = -1;
    for (const auto &s : kStates) {
        if (a.words[0] == s.name)
            auth = s.auth;
    }
    long pinTries = 3, pukTries = 10;
    if (auth < 0 || (a.words.size() > 1 && !number(a.words[1], 0, 3, &pinTries)) ||
        (a.words.size() > 2 && !number(a.words[2], 0, 10, &pukTries)))
        return error(std::string("usage: ") + usage);
    uint16_t tries = uint16_t((world::snapshot(a.sim).remainTries & 0xFF00) | (pukTries << 4) | pinTries);
    world::setSimAuth(a.sim, uint8_t(auth), tries);
    return ok();
}

/* The card leaves or enters its holder: the detect line reaches the modem
 * through the mailbox, as the SIM hot-plug path signals it, and the world's
 * card goes or comes. SIM 0's holder also has its detect line on GPIO 4 of
 * the application processor, which a card pulls low: with hot-plug
 * detection on, the firmware sees the card go and come there. */
constexpr unsigned kSim0DetectGpio = 4;

/* SIM 0's holder line as its card stands: low with a card in, high without. */
void driveSim0DetectLine(bool present) { gpio::drive(kSim0DetectGpio, !present); }

Reply simCard(const Args &a)
{
    if (a.words.size() != 1 || (a.words[0] != "remove" && a.words[0] != "insert"))
        return error("usage: sim <remove|insert> [sim=N]");
    bool present = a.words[0] == "insert";
    {
        std::lock_guard<ChipLock> lock(chipLock());
        mailbox::setMailWord(a.sim == 0 ? IPC_MAIL_SIM1_DETECT : IPC_MAIL_SIM2_DETECT, present ? 1 : 0);
        mailbox::raise(HAL_MAILBOX_GROUP_CP, a.sim == 0 ? IPC_CP_IRQ_SIM1_DETECT : IPC_CP_IRQ_SIM2_DETECT);
        if (a.sim == 0)
            driveSim0DetectLine(present);
    }
    bool done = present ? world::simInserted(a.sim) : world::simRemoved(a.sim);
    return done ? ok() : error("the card cannot be inserted");
}

/* The rest of the line from word `from` on, blanks kept single: a message
 * text may hold spaces. */
std::string tail(const Args &a, size_t from)
{
    std::string text;
    for (size_t i = from; i < a.words.size(); ++i)
        text += (i > from ? " " : "") + a.words[i];
    return text;
}

/* An SMS arrives: text in the GSM 7-bit alphabet, or a PDU in hex. */
Reply sms(const Args &a)
{
    const char *usage = "sms <sender> <text...> | sms pdu <sender> <hex> [sim=N]";
    bool pdu = !a.words.empty() && a.words[0] == "pdu";
    size_t first = pdu ? 1 : 0;
    if (a.words.size() < first + 2 || (pdu && a.words.size() != 3))
        return error(std::string("usage: ") + usage);
    if (!world::incomingSms(a.sim, a.words[first], tail(a, first + 1), pdu))
        return error("refused: bad sender, text or PDU, or no service");
    return ok();
}

/* A voice call rings from a number. */
Reply call(const Args &a)
{
    if (a.words.size() != 1)
        return error("usage: call <number> [sim=N]");
    if (!world::incomingCall(a.sim, a.words[0]))
        return error("refused: not a dial string, or no service");
    return ok();
}

/* The far end hangs up every call. */
Reply hangup(const Args &a)
{
    if (!a.words.empty())
        return error("usage: hangup [sim=N]");
    world::remoteHangUp(a.sim);
    return ok();
}

/* ---- the board: power key, PMIC inputs, charger ---- */

/* The power key: held down, let go, or held for a while (let go by the
 * module's clock, so a long press is as long as the firmware sees it). */
Reply pwrkey(const Args &a)
{
    const char *usage = "pwrkey <press|release|hold <ms 1..60000>>";
    long ms = 0;
    if (a.words.size() == 1 && (a.words[0] == "press" || a.words[0] == "release")) {
        pmicSetPowerKey(a.words[0] == "press");
        return ok();
    }
    if (a.words.size() != 2 || a.words[0] != "hold" || !number(a.words[1], 1, 60000, &ms))
        return error(std::string("usage: ") + usage);
    std::lock_guard<ChipLock> lock(chipLock());
    pmicSetPowerKey(true);
    clock().schedule(clock().now() + Tick(ms) * kTicksPerMs, [] { pmicSetPowerKey(false); });
    return ok();
}

/* A key of the keypad matrix by the keypad driver's code (0..35): output
 * line r and input line c give 5 r + c for c 1..5, r + 30 for c 0 (r 1..5),
 * 0 for both 0. */
void keyLines(unsigned code, unsigned *out, unsigned *in)
{
    if (code == 0) {
        *out = *in = 0;
    } else if (code > 30) {
        *out = code - 30;
        *in = 0;
    } else {
        *out = (code - 1) / 5;
        *in = (code - 1) % 5 + 1;
    }
}

/* A keypad key held down, let go, or tapped (let go by the module's clock).
 * The answer says when the firmware has not started the scanner: the key is
 * then down in the matrix, but nothing sees it. */
Reply key(const Args &a)
{
    const char *usage = "usage: key <code 0..35> <press|release|tap [ms 1..60000]>";
    long code = 0, ms = 100;
    if (a.words.size() < 2 || a.words.size() > 3 || !number(a.words[0], 0, 35, &code))
        return error(usage);
    const std::string &action = a.words[1];
    bool tap = action == "tap";
    if (!tap && action != "press" && action != "release")
        return error(usage);
    if (a.words.size() == 3 && (!tap || !number(a.words[2], 1, 60000, &ms)))
        return error(usage);
    unsigned out = 0, in = 0;
    keyLines(unsigned(code), &out, &in);
    {
        std::lock_guard<ChipLock> lock(chipLock());
        keypad::key(out, in, action != "release");
        if (tap)
            clock().schedule(clock().now() + Tick(ms) * kTicksPerMs, [out, in] { keypad::key(out, in, false); });
    }
    return keypad::scanning() ? ok() : ok("not scanned: the firmware has not started the keypad driver");
}

/* The PMIC's interrupt sources that no model of this board raises itself:
 * named ones are raised (and stay raised, as a source's status does, until
 * the next "pmic irq" line), "none" lowers them all. */
struct PmicSource {
    const char *name;
    unsigned bit;
};
const PmicSource kPmicSources[] = {{"adc", DRV_PMIC_INTR_ADC}, {"wdg", DRV_PMIC_INTR_WDG}, {"fgu", DRV_PMIC_INTR_FGU},
                                   {"aud", DRV_PMIC_INTR_AUD}, {"tmr", DRV_PMIC_INTR_TMR}, {"cal", DRV_PMIC_INTR_CAL}};

Reply pmicIrq(const std::vector<std::string> &names)
{
    const char *usage = "pmic irq <adc|wdg|fgu|aud|tmr|cal>... | pmic irq none";
    uint16_t bits = 0;
    if (names.empty())
        return error(std::string("usage: ") + usage);
    for (const std::string &name : names) {
        if (name == "none" && names.size() == 1)
            continue;
        const PmicSource *found = nullptr;
        for (const PmicSource &source : kPmicSources) {
            if (name == source.name)
                found = &source;
        }
        if (found == nullptr)
            return error(std::string("usage: ") + usage);
        bits = uint16_t(bits | (1u << found->bit));
    }
    pmicSetInterruptRaw(bits);
    return ok();
}

/* An input of the PMIC's external-interrupt controller at a level (the power
 * key is input 1, low while pressed; "pwrkey" is the friendlier way). */
Reply pmicEic(const std::vector<std::string> &words)
{
    long input = 0, level = 0;
    if (words.size() != 2 || !number(words[0], 0, 15, &input) || !number(words[1], 0, 1, &level))
        return error("usage: pmic eic <input 0..15> <level 0|1>");
    pmicSetEicLevel(unsigned(input), level != 0);
    return ok();
}

Reply pmic(const Args &a)
{
    if (a.words.empty() || (a.words[0] != "irq" && a.words[0] != "eic"))
        return error("usage: pmic irq <source...|none> | pmic eic <input> <level>");
    std::vector<std::string> rest(a.words.begin() + 1, a.words.end());
    return a.words[0] == "irq" ? pmicIrq(rest) : pmicEic(rest);
}

Reply charger(const Args &a)
{
    if (a.words.size() != 1 || (a.words[0] != "plug" && a.words[0] != "unplug"))
        return error("usage: charger <plug|unplug>");
    pmicSetCharger(a.words[0] == "plug");
    return ok();
}

/* The microphone's WAV file (read when a recording starts). */
Reply mic(const Args &a)
{
    if (a.words.size() != 1)
        return error("usage: mic <wav-file>");
    world::setMicPath(a.words[0]);
    return ok();
}

} // namespace

void holderLinesAtPowerOn()
{
    std::lock_guard<ChipLock> lock(chipLock());
    driveSim0DetectLine(world::snapshot(0).present);
}

const std::vector<Command> &commands()
{
    static const std::vector<Command> table = {
        {"help", "", help},
        {"status", "[sim=N]", status},
        {"wifi", kWifiUsage, wifi},
        {"signal", "<rsrp> <rsrq> <rssi> <sinr> [sim=N]", signal},
        {"reg", "<home|roaming|searching|denied|none|unknown> [cause] [sim=N]", reg},
        {"network", "<lose|return> [sim=N]", network},
        {"cell", "<tac> <cell-id> <pci> <earfcn> [sim=N]", cell},
        {"roam", "<plmn|home> [long-name] [short-name] [sim=N]", roam},
        {"detach", "[sim=N]", detach},
        {"pin", "<ready|disabled|pin|puk|blocked> [pin-tries] [puk-tries] [sim=N]", pin},
        {"sim", "<remove|insert> [sim=N]", simCard},
        {"sms", "<sender> <text...> | pdu <sender> <hex> [sim=N]", sms},
        {"call", "<number> [sim=N]", call},
        {"hangup", "[sim=N]", hangup},
        {"pwrkey", "<press|release|hold <ms>>", pwrkey},
        {"key", "<code 0..35> <press|release|tap [ms]>", key},
        {"pmic", "irq <adc|wdg|fgu|aud|tmr|cal|none>... | eic <input> <0|1>", pmic},
        {"charger", "<plug|unplug>", charger},
        {"mic", "<wav-file>", mic},
    };
    return table;
}

} // namespace sim::module::control
