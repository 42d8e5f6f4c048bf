/* The control socket's command table: what a person or a test can change
 * in the modem's world. Each row calls the world's scenario functions
 * (sim_modem_world.h), which take the chip lock and send the indications a
 * real network would. A new scenario is one row here. */
#include <arpa/inet.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <sstream>

#include "control_socket.h"
#include "control_stk.h"
#include "control_wifi.h"
#include "drv_md_ipc.h"
#include "drv_pmic_intr.h"
#include "hal_mailbox.h"
#include "sim_chip.h"
#include "sim_pmic.h"
#include "sim_pwm.h"
#include "sim_gnss.h"
#include "sim_gpio.h"
#include "sim_keypad.h"
#include "sim_mailbox.h"
#include "sim_modem.h"
#include "sim_modem_image.h"
#include "sim_modem_packet.h"
#include "sim_modem_world.h"
#include "sim_module.h"

namespace sim::module::control {

namespace {

namespace world = ::sim::modem::world;

/* The board's LTE mode pin is driven by GPIO 22. */
constexpr unsigned kLteModeGpio = 22;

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

/* One line per command; "help <command>" answers that command's line. */
Reply help(const Args &a)
{
    if (a.words.size() > 1)
        return error("usage: help [command]");
    std::string text;
    for (const Command &c : commands()) {
        std::string one = std::string(c.name) + (c.usage[0] ? " " : "") + c.usage;
        if (!a.words.empty() && a.words[0] == c.name)
            return ok(one);
        text += (text.empty() ? "" : "\n") + one;
    }
    if (!a.words.empty())
        return error("no command " + a.words[0] + " (try: help)");
    Reply lines = ok(text);
    lines.lines = true;
    return lines;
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
        << " cell=" << s.cell.cellId << " pci=" << s.cell.pci << " earfcn=" << s.cell.earfcn
        << " band=" << world::bandOf(s.cell) << " neighbours=" << s.neighbours.size()
        << " locked-out=" << (s.lockedOut ? 1 : 0) << " reject=" << unsigned(s.rejectCause)
        << " ims=" << (s.imsRegistered ? 1 : 0) << " auth=" << unsigned(s.authStatus)
        << " card=" << (s.cardPowered ? "on" : "off") << " rat=" << (s.cell.rat == world::kRatGsm ? "gsm" : "lte")
        << " taus=" << s.tauRequests;
    /* The firmware's answers to the settings the stack asked for ("-": none
     * yet). */
    const world::ApFacts facts = world::apFacts();
    auto answer = [](uint32_t v) { return v == ~0u ? std::string("-") : std::to_string(v); };
    out << " mbs=" << answer(facts.detectMbs) << " bcch=" << answer(facts.bcchLock)
        << " isim=" << answer(facts.useIsim) << " asked=" << facts.settingAnswers;
    /* Messages: how many were sent, the last one's destination and text;
     * what the firmware acknowledged and rejected of those received. */
    out << " sms_sent=" << s.sent.size();
    if (!s.sent.empty()) {
        const world::SentSms &last = s.sent.back();
        out << " sms_to=" << (last.destination.empty() ? "-" : last.destination) << " sms_text=\"";
        for (char c : last.text)
            out << (c == '"' || c == '\\' ? '?' : (unsigned char)c < 0x20 ? ' ' : c);
        out << "\"";
    }
    out << " sms_acked=" << s.smsAcks << " sms_rejected=" << s.smsRejects;
    out << stkStatus(a.sim);
    /* The board's network light: the status pin's blink pattern and the
     * LTE mode pin (GPIO 22). */
    out << " light=" << sim::pwm::lightText() << " lte_pin=" << (sim::gpio::isOutput(kLteModeGpio) &&
                                                                   sim::gpio::latch(kLteModeGpio) ? 1 : 0);
    return ok(out.str());
}

Reply signal(const Args &a)
{
    const char *usage = "signal <rsrp -140..-44> <rsrq -20..-3> <rssi -113..-51> <sinr -20..30> [sim=N]";
    long v[4];
    if (a.words.size() != 4)
        return error(std::string("usage: ") + usage);
    std::string why =
        readNumbers(a.words, 0, {{"rsrp", -140, -44}, {"rsrq", -20, -3}, {"rssi", -113, -51}, {"sinr", -20, 30}}, v);
    if (!why.empty())
        return refused(why, usage);
    world::setSignal(a.sim, int16_t(v[0]), int16_t(v[1]), int16_t(v[2]), int16_t(v[3]));
    return ok();
}

Reply reg(const Args &a)
{
    const char *usage = "reg <home|roaming|searching|denied|none|unknown> [reject-cause 0..255] [sim=N]";
    world::Reg r;
    long cause = 0;
    if (a.words.empty() || a.words.size() > 2)
        return error(std::string("usage: ") + usage);
    if (!regOf(a.words[0], &r))
        return refused(badArgument("state", a.words[0], "not a registration state"), usage);
    std::string why = a.words.size() == 2 ? readNumbers(a.words, 1, {{"reject-cause", 0, 255}}, &cause) : "";
    if (!why.empty())
        return refused(why, usage);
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
    if (a.words.size() != 4)
        return error(std::string("usage: ") + usage);
    std::string why = readNumbers(
        a.words, 0, {{"tac", 0, 65535}, {"cell-id", 0, 268435455}, {"pci", 0, 503}, {"earfcn", 0, 262143}}, v);
    if (!why.empty())
        return refused(why, usage);
    world::Cell c = world::snapshot(a.sim).cell;
    c.tac = uint16_t(v[0]);
    c.cellId = uint32_t(v[1]);
    c.pci = uint16_t(v[2]);
    c.earfcn = uint32_t(v[3]);
    c.rat = world::kRatLte;
    world::changeCell(a.sim, c);
    return ok();
}

/* A GSM serving cell: its location area, cell id, ARFCN, BSIC and the
 * paging multiframes its broadcast announces. */
Reply gsmCell(const Args &a)
{
    const char *usage = "gsmcell <lac 0..65535> <cell-id 0..65535> <arfcn 0..1023> <bsic 0..63> "
                        "<bs-pa-mfrms 2..9> [sim=N]";
    long v[5];
    if (a.words.size() != 5)
        return error(std::string("usage: ") + usage);
    std::string why = readNumbers(a.words, 0,
                                  {{"lac", 0, 65535},
                                   {"cell-id", 0, 65535},
                                   {"arfcn", 0, 1023},
                                   {"bsic", 0, 63},
                                   {"bs-pa-mfrms", 2, 9}},
                                  v);
    if (!why.empty())
        return refused(why, usage);
    world::Cell c = world::snapshot(a.sim).cell;
    c.rat = world::kRatGsm;
    c.tac = uint16_t(v[0]);
    c.cellId = uint32_t(v[1]);
    c.earfcn = uint32_t(v[2]);
    c.bsic = uint8_t(v[3]);
    c.bsPaMfrms = uint8_t(v[4]);
    world::changeCell(a.sim, c);
    return ok();
}

/* The stack asks the firmware for the settings it registers with; the
 * answers show in "status" (mbs=, bcch=, isim=) once they arrived. */
Reply ask(const Args &a)
{
    if (!a.words.empty())
        return error("usage: ask [sim=N]");
    if (!world::askNetworkSettings(a.sim))
        return error("refused: the modem is not running");
    return ok();
}

bool plmnValid(const std::string &plmn);

/* The neighbour cells the modem measures: added one by one, or cleared. */
Reply neighbour(const Args &a)
{
    const char *usage = "neighbour clear | neighbour add <earfcn 0..262143> <pci 0..503> <rsrp -140..-44> "
                        "<rsrq -20..-3> <sinr -20..30> <tac 0..65535> <cell-id 0..268435455> [plmn] [sim=N]";
    if (a.words.size() == 1 && a.words[0] == "clear") {
        world::setNeighbours(a.sim, {});
        return ok();
    }
    long v[7];
    if ((a.words.size() != 8 && a.words.size() != 9) || a.words[0] != "add")
        return error(std::string("usage: ") + usage);
    std::string why = readNumbers(a.words, 1,
                                  {{"earfcn", 0, 262143},
                                   {"pci", 0, 503},
                                   {"rsrp", -140, -44},
                                   {"rsrq", -20, -3},
                                   {"sinr", -20, 30},
                                   {"tac", 0, 65535},
                                   {"cell-id", 0, 268435455}},
                                  v);
    if (why.empty() && a.words.size() == 9 && !plmnValid(a.words[8]))
        why = badArgument("plmn", a.words[8], "not 5 or 6 digits");
    if (!why.empty())
        return refused(why, usage);
    std::vector<world::Cell> cells = world::snapshot(a.sim).neighbours;
    if (cells.size() >= world::kMaxNeighbours)
        return error("refused: the modem measures at most 9 neighbours");
    world::Cell c;
    c.earfcn = uint32_t(v[0]);
    c.pci = uint16_t(v[1]);
    c.rsrp = int16_t(v[2]);
    c.rsrq = int16_t(v[3]);
    c.sinr = int16_t(v[4]);
    c.tac = uint16_t(v[5]);
    c.cellId = uint32_t(v[6]);
    c.rssi = int16_t(c.rsrp + 25 < -51 ? c.rsrp + 25 : -51);
    c.srxlev = int16_t(c.rsrp + 120);
    if (a.words.size() == 9)
        c.plmn = a.words[8];
    cells.push_back(c);
    world::setNeighbours(a.sim, cells);
    return ok();
}

/* The LTE band the serving cell reports (0: that of its EARFCN). */
Reply band(const Args &a)
{
    const char *usage = "band <0..255, 0: the band of the EARFCN> [sim=N]";
    long b = 0;
    if (a.words.size() != 1)
        return error(std::string("usage: ") + usage);
    std::string why = readNumbers(a.words, 0, {{"band", 0, 255}}, &b);
    if (!why.empty())
        return refused(why, usage);
    world::setCellBand(a.sim, uint16_t(b));
    return ok();
}

/* The network rejects the registration with an EMM cause; with an ESM
 * cause too, it is an attach reject whose PDN connectivity was refused. */
Reply reject(const Args &a)
{
    const char *usage = "reject <emm-cause 1..254> [esm-cause 1..254] [sim=N]";
    long cause[2] = {0, 0};
    if (a.words.empty() || a.words.size() > 2)
        return error(std::string("usage: ") + usage);
    std::string why = a.words.size() == 2 ? readNumbers(a.words, 0, {{"emm-cause", 1, 254}, {"esm-cause", 1, 254}}, cause)
                                          : readNumbers(a.words, 0, {{"emm-cause", 1, 254}}, cause);
    if (!why.empty())
        return refused(why, usage);
    const long esm = cause[1];
    if (a.words.size() == 2)
        world::rejectAttach(a.sim, uint8_t(cause[0]), uint8_t(esm));
    else
        world::rejectRegistration(a.sim, uint8_t(cause[0]));
    return ok();
}

/* The network's eDRX answer: granted with its value and paging time window
 * (4-bit codes), refused, or without a value. */
Reply edrx(const Args &a)
{
    const char *usage = "usage: edrx <grant <edrx 0..15> <ptw 0..15> | refuse | none> [sim=N]";
    long v[2] = {0, 0};
    if (a.words.size() == 3 && a.words[0] == "grant") {
        std::string why = readNumbers(a.words, 1, {{"edrx", 0, 15}, {"ptw", 0, 15}}, v);
        if (!why.empty())
            return refused(why, usage + 7);
        return world::grantEdrx(a.sim, 1, uint8_t(v[0]), uint8_t(v[1])) ? ok() : error(usage);
    }
    if (a.words.size() == 1 && (a.words[0] == "refuse" || a.words[0] == "none"))
        return world::grantEdrx(a.sim, a.words[0] == "refuse" ? 0 : 255, 0, 0) ? ok() : error(usage);
    return error(usage);
}

/* An engineering event report of the modem about the serving cell. */
Reply eng(const Args &a)
{
    const char *usage = "usage: eng <5078|5083|5089|5090|5091|5080> <result 0..255> [nocell] [sim=N]";
    long v[2] = {0, 0};
    if (a.words.size() < 2 || a.words.size() > 3 || (a.words.size() == 3 && a.words[2] != "nocell"))
        return error(usage);
    std::string why = readNumbers(a.words, 0, {{"event-id", 5078, 5091}, {"result", 0, 255}}, v);
    if (!why.empty())
        return refused(why, usage + 7);
    if (!world::engineeringEvent(a.sim, uint32_t(v[0]), uint8_t(v[1]), a.words.size() == 2))
        return refused(badArgument("event-id", a.words[0], "not an engineering event the modem reports"), usage + 7);
    return ok();
}

/* IMS registration of the SIM. */
Reply ims(const Args &a)
{
    if (a.words.size() != 1 || (a.words[0] != "on" && a.words[0] != "off"))
        return error("usage: ims <on|off> [sim=N]");
    world::setImsRegistered(a.sim, a.words[0] == "on");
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
    long tries[2] = {3, 10};
    if (auth < 0)
        return refused(badArgument("state", a.words[0], "not a PIN state"), usage);
    std::string why = a.words.size() == 3   ? readNumbers(a.words, 1, {{"pin-tries", 0, 3}, {"puk-tries", 0, 10}}, tries)
                      : a.words.size() == 2 ? readNumbers(a.words, 1, {{"pin-tries", 0, 3}}, tries)
                                            : "";
    if (!why.empty())
        return refused(why, usage);
    const long pinTries = tries[0], pukTries = tries[1];
    if (!world::setCardAuth(a.sim, uint8_t(auth), uint8_t(pinTries), uint8_t(pukTries)))
        return refused(std::string("a card in state ") + a.words[0] + " cannot have " + std::to_string(pinTries) +
                           " PIN and " + std::to_string(pukTries) + " PUK attempts left",
                       usage);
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

/* What the world's calls are, with the DTMF digits the module sent. */
Reply calls(const Args &a)
{
    if (!a.words.empty())
        return error("usage: calls [sim=N]");
    world::SimWorld s = world::snapshot(a.sim);
    std::ostringstream out;
    out << "count=" << s.calls.size();
    for (const world::Call &c : s.calls)
        out << " call=" << unsigned(c.idx) << "," << (c.direction ? "in" : "out") << "," << unsigned(c.status) << ","
            << c.number << (c.emergency ? ",emergency" : "");
    out << " dtmf=" << (s.dtmf.empty() ? "-" : s.dtmf);
    return ok(out.str());
}

/* The far end of a dialled call answers at once, rings until "answer", or
 * is busy; "answer" takes a ringing call. */
Reply farEnd(const Args &a)
{
    const char *usage = "usage: farend <answer|ring|busy> [sim=N]";
    if (a.words.size() != 1)
        return error(usage);
    const std::string &w = a.words[0];
    if (w != "answer" && w != "ring" && w != "busy")
        return error(usage);
    world::setFarEnd(a.sim, w == "answer" ? world::FarEnd::Answer
                            : w == "ring" ? world::FarEnd::Ring
                                          : world::FarEnd::Busy);
    return ok();
}

Reply answer(const Args &a)
{
    if (!a.words.empty())
        return error("usage: answer [sim=N]");
    return world::remoteAnswer(a.sim) ? ok() : error("refused: no dialled call rings");
}

/* The subscriber's supplementary services as the network keeps them, and
 * the requests it received ("ss clear" forgets those and the DTMF digits);
 * "ss refuse <call> <error>" makes the network refuse a request. */
Reply ss(const Args &a)
{
    const char *usage = "usage: ss [clear | refuse <CFW_Ss... call> <error 0..255>] [sim=N]";
    if (a.words.size() == 1 && a.words[0] == "clear") {
        world::clearCallLog(a.sim);
        return ok();
    }
    long code = 0;
    if (a.words.size() == 3 && a.words[0] == "refuse" && a.words[1].rfind("CFW_Ss", 0) == 0 &&
        number(a.words[2], 0, 255, &code)) {
        world::refuseSs(a.sim, a.words[1], uint32_t(code));
        return ok();
    }
    if (!a.words.empty())
        return error(usage);
    world::SimWorld s = world::snapshot(a.sim);
    std::ostringstream out;
    static const char *const kReasons[] = {"cfu", "cfb", "cfnry", "cfnrc"};
    for (size_t r = 0; r < s.forwarding.size(); r++) {
        const world::Forwarding &f = s.forwarding[r];
        out << kReasons[r] << "=" << (f.active ? f.number : "-") << " ";
    }
    out << "waiting=" << (s.callWaiting ? 1 : 0) << " barred=";
    if (s.barred.empty())
        out << "-";
    for (uint16_t fac : s.barred)
        out << char(fac >> 8) << char(fac & 0xFF) << (fac == *s.barred.rbegin() ? "" : ",");
    out << " acm=" << s.acm << " requests=" << s.ssLog.size();
    for (const std::string &line : s.ssLog)
        out << "; " << line;
    return ok(out.str());
}

/* The network sends a USSD text: option 0 (no action), 1 (action needed)
 * or 2 (ended). */
Reply ussd(const Args &a)
{
    const char *usage = "usage: ussd <0|1|2> <text...> [sim=N]";
    long option = 0;
    if (a.words.size() < 2)
        return error(usage);
    std::string why = readNumbers(a.words, 0, {{"option", 0, 2}}, &option);
    if (!why.empty())
        return refused(why, usage + 7);
    if (!world::networkUssd(a.sim, uint8_t(option), tail(a, 1)))
        return error("refused: text not in the basic GSM alphabet or longer than 182, or no service");
    return ok();
}

Reply acm(const Args &a)
{
    const char *usage = "acm <0..16777215> [sim=N]";
    long value = 0;
    if (a.words.size() != 1)
        return error(std::string("usage: ") + usage);
    std::string why = readNumbers(a.words, 0, {{"value", 0, 0xFFFFFF}}, &value);
    if (!why.empty())
        return refused(why, usage);
    world::setAcm(a.sim, uint32_t(value));
    return ok();
}

/* A host port forwarded to a TCP port of the module's address on a data
 * context, for host programs that reach a server the firmware runs. */
Reply forward(const Args &a)
{
    const char *usage = "usage: forward <cid 1..15> <module-ipv4> <port> [sim=N]";
    long cid = 0, port = 0;
    in_addr guest = {};
    if (a.words.size() != 3)
        return error(usage);
    std::string why = readNumbers(a.words, 0, {{"cid", 1, 15}}, &cid);
    if (why.empty() && inet_pton(AF_INET, a.words[1].c_str(), &guest) != 1)
        why = badArgument("module-ipv4", a.words[1], "not an IPv4 address");
    if (why.empty())
        why = readNumbers(a.words, 2, {{"port", 1, 65535}}, &port);
    if (!why.empty())
        return refused(why, usage + 7);
    const uint16_t hostPort =
        ::sim::modem::packet::forwardToGuest(a.sim, uint8_t(cid), ntohl(guest.s_addr), uint16_t(port));
    if (hostPort == 0)
        return error("refused: no forward could be opened");
    return ok("port=" + std::to_string(hostPort));
}

/* ---- the board: power key, PMIC inputs, charger ---- */

/* The network's time (the host's clock) and a zone in quarter hours. */
Reply nitz(const Args &a)
{
    const char *usage = "nitz <zone -96..96> [dst 0..2] [sim=N]";
    long v[2] = {0, -1};
    if (a.words.empty() || a.words.size() > 2)
        return error(std::string("usage: ") + usage);
    std::string why = a.words.size() == 2 ? readNumbers(a.words, 0, {{"zone", -96, 96}, {"dst", 0, 2}}, v)
                                          : readNumbers(a.words, 0, {{"zone", -96, 96}}, v);
    if (!why.empty())
        return refused(why, usage);
    const long zone = v[0], dst = v[1];
    world::sendNitz(a.sim, int64_t(::time(nullptr)), int(zone), int(dst));
    return ok();
}

/* The battery out and back in: the firmware gets no warning. */
Reply power(const Args &a)
{
    if (a.words.size() != 1 || a.words[0] != "cut")
        return error("usage: power cut");
    requestPowerCut();
    return ok();
}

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
    if (a.words.size() != 2 || a.words[0] != "hold")
        return error(std::string("usage: ") + usage);
    std::string why = readNumbers(a.words, 1, {{"ms", 1, 60000}}, &ms);
    if (!why.empty())
        return refused(why, usage);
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
    if (a.words.size() < 2 || a.words.size() > 3)
        return error(usage);
    std::string why = readNumbers(a.words, 0, {{"code", 0, 35}}, &code);
    if (!why.empty())
        return refused(why, usage + 7);
    const std::string &action = a.words[1];
    bool tap = action == "tap";
    if (!tap && action != "press" && action != "release")
        return refused(badArgument("action", action, "not press, release or tap"), usage + 7);
    if (a.words.size() == 3 && !tap)
        return error(usage);
    why = a.words.size() == 3 ? readNumbers(a.words, 2, {{"ms", 1, 60000}}, &ms) : "";
    if (!why.empty())
        return refused(why, usage + 7);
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

/* A GPIO line of the chip seen from outside: "gpio <line>" tells its pad
 * level, latch and direction; "gpio <line> <0|1>" drives the pad from
 * outside (an input reads it, an interrupt may fire), "release" stops
 * driving it. */
Reply gpioLine(const Args &a)
{
    const char *usage = "usage: gpio <line 0..31> [0|1|release]";
    long line = 0;
    if (a.words.empty() || a.words.size() > 2)
        return error(usage);
    std::string why = readNumbers(a.words, 0, {{"line", 0, 31}}, &line);
    if (!why.empty())
        return refused(why, usage + 7);
    if (a.words.size() == 1) {
        std::ostringstream out;
        out << "pad=" << (gpio::pad(unsigned(line)) ? 1 : 0) << " latch=" << (gpio::latch(unsigned(line)) ? 1 : 0)
            << " output=" << (gpio::isOutput(unsigned(line)) ? 1 : 0);
        return ok(out.str());
    }
    const std::string &w = a.words[1];
    if (w == "release")
        gpio::release(unsigned(line));
    else if (w == "0" || w == "1")
        gpio::drive(unsigned(line), w == "1");
    else
        return refused(badArgument("level", w, "not 0, 1 or release"), usage + 7);
    return ok();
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
            return refused(badArgument("source", name, "not a PMIC interrupt source"), usage);
        bits = uint16_t(bits | (1u << found->bit));
    }
    pmicSetInterruptRaw(bits);
    return ok();
}

/* An input of the PMIC's external-interrupt controller at a level (the power
 * key is input 1, low while pressed; "pwrkey" is the friendlier way). */
Reply pmicEic(const std::vector<std::string> &words)
{
    const char *usage = "pmic eic <input 0..15> <level 0|1>";
    long v[2] = {0, 0};
    if (words.size() != 2)
        return error(std::string("usage: ") + usage);
    std::string why = readNumbers(words, 0, {{"input", 0, 15}, {"level", 0, 1}}, v);
    if (!why.empty())
        return refused(why, usage);
    const long input = v[0], level = v[1];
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

/* The external GNSS receiver on UART3 (with --gnss-receiver). */
std::string formatRange(double lo, double hi)
{
    char text[64];
    snprintf(text, sizeof(text), "%g..%g", lo, hi);
    return text;
}

bool coordinate(const std::string &word, double lo, double hi, double *value)
{
    if (word.empty() || word.size() > 24)
        return false;
    char *end = nullptr;
    double v = strtod(word.c_str(), &end);
    if (end == nullptr || *end != '\0' || !(v >= lo && v <= hi))
        return false;
    *value = v;
    return true;
}

Reply gnssCommand(const Args &a)
{
    const char *usage = "usage: gnss <fix <lat> <lon> <alt> | track FILE | off | ttff <s 0..600> | "
                        "fault <none|silent|corrupt <frame>> | status>";
    if (a.words.empty())
        return error(usage);
    const std::string &verb = a.words[0];
    if (gnss::status() == "attached=no")
        return error("no GNSS receiver: start the module with --gnss-receiver");
    if (verb == "fix" && a.words.size() == 4) {
        gnss::Point p;
        struct Axis {
            const char *name;
            double lo, hi;
            double *value;
        } const axes[] = {{"latitude", -90, 90, &p.lat}, {"longitude", -180, 180, &p.lon},
                          {"altitude", -1000, 100000, &p.alt}};
        for (size_t i = 0; i < 3; i++) {
            const Axis &axis = axes[i];
            if (!coordinate(a.words[i + 1], axis.lo, axis.hi, axis.value))
                return refused(badArgument(axis.name, a.words[i + 1],
                                           "not a number within " + formatRange(axis.lo, axis.hi)),
                               usage + 7);
        }
        gnss::setFix(p);
        return ok();
    }
    if (verb == "track" && a.words.size() == 2) {
        std::string why;
        if (!gnss::loadTrack(a.words[1], &why))
            return error(why);
        return ok();
    }
    if (verb == "off" && a.words.size() == 1) {
        gnss::skyOff();
        return ok();
    }
    long n = 0;
    if (verb == "ttff" && a.words.size() == 2) {
        std::string why = readNumbers(a.words, 1, {{"seconds", 0, 600}}, &n);
        if (!why.empty())
            return refused(why, usage + 7);
        gnss::setTtff(unsigned(n));
        return ok();
    }
    if (verb == "fault" && a.words.size() == 2 && (a.words[1] == "none" || a.words[1] == "silent")) {
        gnss::setBootFault(a.words[1] == "none" ? gnss::BootFault::None : gnss::BootFault::Silent);
        return ok();
    }
    if (verb == "fault" && a.words.size() == 3 && a.words[1] == "corrupt" && number(a.words[2], 1, 100000, &n)) {
        gnss::setBootFault(gnss::BootFault::CorruptFrame, unsigned(n));
        return ok();
    }
    if (verb == "status" && a.words.size() == 1)
        return ok(gnss::status());
    return error(usage);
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
        {"gsmcell", "<lac> <cell-id> <arfcn> <bsic> <bs-pa-mfrms> [sim=N]", gsmCell},
        {"ask", "[sim=N]", ask},
        {"neighbour", "clear | add <earfcn> <pci> <rsrp> <rsrq> <sinr> <tac> <cell-id> [plmn] [sim=N]", neighbour},
        {"band", "<band, 0: that of the EARFCN> [sim=N]", band},
        {"reject", "<emm-cause> [esm-cause] [sim=N]", reject},
        {"edrx", "<grant <edrx> <ptw> | refuse | none> [sim=N]", edrx},
        {"eng", "<event-id> <result> [nocell] [sim=N]", eng},
        {"ims", "<on|off> [sim=N]", ims},
        {"roam", "<plmn|home> [long-name] [short-name] [sim=N]", roam},
        {"detach", "[sim=N]", detach},
        {"pin", "<ready|disabled|pin|puk|blocked> [pin-tries] [puk-tries] [sim=N]", pin},
        {"sim", "<remove|insert> [sim=N]", simCard},
        {"sms", "<sender> <text...> | pdu <sender> <hex> [sim=N]", sms},
        {"call", "<number> [sim=N]", call},
        {"hangup", "[sim=N]", hangup},
        {"calls", "[sim=N]", calls},
        {"farend", "<answer|ring|busy> [sim=N]", farEnd},
        {"answer", "[sim=N]", answer},
        {"ss", "[clear | refuse <call> <error>] [sim=N]", ss},
        {"ussd", "<0|1|2> <text...> [sim=N]", ussd},
        {"acm", "<value> [sim=N]", acm},
        {"pwrkey", "<press|release|hold <ms>>", pwrkey},
        {"power", "cut", power},
        {"nitz", "<zone -96..96> [dst 0..2] [sim=N]", nitz},
        {"key", "<code 0..35> <press|release|tap [ms]>", key},
        {"gpio", "<line 0..31> [0|1|release]", gpioLine},
        {"pmic", "irq <adc|wdg|fgu|aud|tmr|cal|none>... | eic <input> <0|1>", pmic},
        {"charger", "<plug|unplug>", charger},
        {"mic", "<wav-file>", mic},
        {"stk", kStkUsage, stk},
        {"forward", "<cid 1..15> <module-ipv4> <port> [sim=N]", forward},
        {"gnss", "<fix <lat> <lon> <alt> | track FILE | off | ttff <s> | fault <none|silent|corrupt <frame>> | status>",
         gnssCommand},
    };
    return table;
}

} // namespace sim::module::control
