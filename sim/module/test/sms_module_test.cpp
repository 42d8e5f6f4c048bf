/* SMS end to end in the virtual module, on the virtual clock: the whole
 * start-up with its flash images, the modem's world driven through the
 * control socket's command table (the lines a test would write to
 * run/control), and an application thread using the open API's SMS family
 * as an application does. It receives a single message and a three-part
 * one (in order and out of order) through the new-message callback, reads
 * and joins them and deletes them; a three-part message one part of which
 * never comes waits in the reassembly for its 30 minutes and is dropped;
 * it sends a message the world records; fills the SIM's store; and a power
 * cut while a message is being stored loses none that was acknowledged. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app_start.h"
#include "at_cfg.h"
#include "control_socket.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "sim_module.h"
#include "zv_sms.h"

extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming())
        osiAppStart();
}

namespace {

namespace control = sim::module::control;
namespace world = sim::modem::world;

/* What the application saw, kept in host memory across power cycles. */
struct Seen {
    std::vector<uint32_t> events;
    std::vector<uint16_t> newIndexes;
    std::map<std::string, std::string> results; /* name -> what was found */
    bool done = false;
};
Seen gSeen;
osiSemaphore_t *gNews = nullptr;

void note(const std::string &name, const std::string &value)
{
    sim::HostAllocScope host;
    gSeen.results[name] = value;
}

void onSms(uint8_t, uint32_t event, void *data)
{
    sim::HostAllocScope host;
    gSeen.events.push_back(event);
    if (event == ZV_SMS_NEW_MSG_IND && data != nullptr) {
        gSeen.newIndexes.push_back(static_cast<zv_sms_new_s *>(data)->index);
        osiSemaphoreRelease(gNews);
    }
}

std::string run(const std::string &line)
{
    std::string answer = control::execute(line);
    sim::HostAllocScope host;
    return answer;
}

/* Waits for `n` new-message callbacks; their indexes (1-based slots). */
std::vector<uint16_t> waitNew(size_t n)
{
    std::vector<uint16_t> got;
    for (size_t i = 0; i < n; i++) {
        if (!osiSemaphoreTryAcquire(gNews, 10000))
            break;
    }
    sim::HostAllocScope host;
    if (gSeen.newIndexes.size() >= n)
        got.assign(gSeen.newIndexes.end() - long(n), gSeen.newIndexes.end());
    return got;
}

bool waitSmsReady()
{
    zv_sms_stor_info_s info;
    for (int i = 0; i < 600; i++) {
        if (zv_sms_get_storage_info(0, &info) == ZV_SMS_SUCCESS)
            return true;
        osiThreadSleep(100);
    }
    return false;
}

/* A UCS-2 DELIVER part of a concatenated message from +4915123456789. */
std::string part(uint8_t ref, uint8_t total, uint8_t seq, const std::string &text)
{
    std::string ud = "050003";
    char hex[12];
    for (uint8_t b : {ref, total, seq}) {
        snprintf(hex, sizeof hex, "%02X", b);
        ud += hex;
    }
    for (char c : text) {
        snprintf(hex, sizeof hex, "00%02X", (unsigned char)c);
        ud += hex;
    }
    snprintf(hex, sizeof hex, "%02X", unsigned(ud.size() / 2) & 0xFFu);
    return "07911032547698F0" "44" "0D91945121436587F9" "00" "08" "62214121000000" + std::string(hex) + ud;
}

/* Reads the message at 0-based index i as text. */
bool readText(uint16_t slot, zv_sms_recv_s *msg)
{
    return zv_sms_read_msg_ex(0, uint8_t(slot - 1), ZV_SMS_FORMAT_TEXT, msg) == ZV_SMS_SUCCESS;
}

/* Receives a three-part message given in `order`, joins the parts by their
 * sequence numbers and deletes them; the joined text. */
std::string threeParts(uint8_t ref, const std::vector<int> &order)
{
    const char *texts[] = {"The first part, ", "the second part ", "and the last."};
    for (int i : order)
        run("sms pdu x " + part(ref, 3, uint8_t(i), texts[i - 1]));
    std::vector<uint16_t> slots = waitNew(order.size());
    std::map<int, std::string> byPart;
    for (uint16_t slot : slots) {
        zv_sms_recv_s msg;
        if (!readText(slot, &msg) || msg.uid != ref || msg.msg_total != 3)
            return "bad part at slot " + std::to_string(slot);
        sim::HostAllocScope host;
        byPart[msg.msg_seg] = msg.data;
    }
    for (uint16_t slot : slots)
        zv_sms_delete_msg(0, uint8_t(slot - 1));
    sim::HostAllocScope host;
    std::string joined;
    for (const auto &p : byPart)
        joined += p.second;
    return joined;
}

void application(void *)
{
    if (!waitSmsReady()) {
        note("ready", "no");
        sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
        osiThreadExit();
    }
    note("ready", "yes");
    zv_sms_callback_register(onSms);

    /* A single message: callback, read, delete. */
    note("single.control", run("sms +4915123456789 Hello from the network"));
    std::vector<uint16_t> slots = waitNew(1);
    zv_sms_recv_s msg;
    if (slots.size() == 1 && readText(slots[0], &msg)) {
        note("single.text", msg.data);
        note("single.from", msg.oa);
        note("single.delete", std::to_string(zv_sms_delete_msg(0, uint8_t(slots[0] - 1))));
        note("single.after", std::to_string(zv_sms_read_msg_ex(0, uint8_t(slots[0] - 1), ZV_SMS_FORMAT_TEXT, &msg)));
    }

    /* Three parts in order and out of order. */
    note("three.inorder", threeParts(0x21, {1, 2, 3}));
    note("three.shuffled", threeParts(0x22, {3, 1, 2}));

    /* Given directly to the reassembly: one part never comes. */
    gAtSetting.sim[0].cnmi_mt = 2;
    g_ConcatSmsCtx.mode = 1;
    run("sms pdu x " + part(0x23, 3, 1, "only "));
    run("sms pdu x " + part(0x23, 3, 3, "this"));
    slots = waitNew(2);
    uint32_t entries = 0, parts = 0;
    zorv_concat_sms_held(&entries, &parts, nullptr);
    note("missing.held", std::to_string(entries) + "/" + std::to_string(parts));
    osiThreadSleep(1800000 - 5000);
    zorv_concat_sms_held(&entries, &parts, nullptr);
    note("missing.before", std::to_string(entries));
    osiThreadSleep(10000);
    zorv_concat_sms_held(&entries, &parts, nullptr);
    note("missing.after", std::to_string(entries));
    for (uint16_t slot : slots)
        zv_sms_delete_msg(0, uint8_t(slot - 1));
    gAtSetting.sim[0].cnmi_mt = 1;
    g_ConcatSmsCtx.mode = 0;

    /* Sending: the world records destination and text. */
    note("send", std::to_string(zv_sms_send_pdu_msg(0, "+4915550001", "Greetings from the module", 0)));
    note("send.status", run("status"));

    /* The SIM's store: 50 messages fit, the 51st is refused as full. */
    note("sm.set", std::to_string(zv_sms_set_storage(0, ZV_SMS_STOR_SM, ZV_SMS_STOR_SM, ZV_SMS_STOR_SM)));
    for (int i = 0; i < 51; i++)
        run("sms +4917000000 Filling " + std::to_string(i));
    waitNew(50);
    osiThreadSleep(1000);
    zv_sms_stor_info_s info = {};
    zv_sms_get_storage_info(0, &info);
    note("sm.used", std::to_string(info.sm_used) + "/" + std::to_string(info.sm_total));
    {
        sim::HostAllocScope host;
        bool full = !gSeen.events.empty() && gSeen.events.back() == ZV_SMS_MEM_FULL_IND;
        gSeen.results["sm.full"] = full ? "yes" : "no";
    }
    note("sm.clear", std::to_string(zv_sms_delete_msg_ex(0, 0, ZV_SMS_DELETE_ALL)));
    zv_sms_get_storage_info(0, &info);
    note("sm.cleared", std::to_string(info.sm_used));
    zv_sms_set_storage(0, ZV_SMS_STOR_ME, ZV_SMS_STOR_ME, ZV_SMS_STOR_ME);

    /* A power cut while the module stores a message: the one acknowledged
     * before is kept. */
    const unsigned acks = world::snapshot(0).smsAcks;
    run("sms +4915123456789 Kept across the power cut");
    slots = waitNew(1);
    note("cut.acked", std::to_string(world::snapshot(0).smsAcks - acks));
    note("cut.slot", slots.empty() ? "" : std::to_string(slots[0]));
    run("sms +4915123456789 Stored while the power goes");
    osiThreadSleep(1);
    {
        sim::HostAllocScope host;
        gSeen.done = true;
    }
    sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
    osiThreadExit();
}

/* The second boot: the store as the cut left it. */
void afterCut(void *)
{
    if (!waitSmsReady()) {
        note("reboot.ready", "no");
        sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
        osiThreadExit();
    }
    zv_sms_recv_s msg;
    std::string slot;
    {
        sim::HostAllocScope host;
        slot = gSeen.results["cut.slot"];
    }
    if (!slot.empty() && readText(uint16_t(std::stoi(slot)), &msg))
        note("reboot.kept", msg.data);
    /* The other one is whole or absent, never half. */
    zv_sms_stor_info_s info = {};
    zv_sms_get_storage_info(0, &info);
    note("reboot.me_used", std::to_string(info.me_used));
    std::string second = "absent";
    for (uint8_t i = 0; i < 100; i++) {
        if (std::to_string(i + 1) != slot && zv_sms_read_msg_ex(0, i, ZV_SMS_FORMAT_TEXT, &msg) == 0)
            second = msg.data;
    }
    note("reboot.second", second);
    sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
    osiThreadExit();
}

sim::module::ModuleResult boot(const std::string &dir, void (*body)(void *), uint64_t limitMs)
{
    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Virtual;
    options.console = false;
    options.limitMs = limitMs;
    options.afterStartup = [body](unsigned) {
        gNews = osiSemaphoreCreate(200, 0);
        osiThreadCreate("sms-app", body, nullptr, 20, 16384, 8);
    };
    return sim::module::runModule(options);
}

TEST(SmsModule, MessagesEndToEnd)
{
    const std::string dir = ::testing::TempDir() + "sms-module-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    gSeen = Seen();
    sim::module::ModuleResult first = boot(dir, application, 2 * 3600 * 1000);
    EXPECT_TRUE(first.started);
    EXPECT_TRUE(gSeen.done) << "the application did not finish (last stop " << int(first.lastStop) << ")";
    sim::module::ModuleResult second = boot(dir, afterCut, 120000);
    EXPECT_TRUE(second.started);
    std::filesystem::remove_all(dir);

    auto &r = gSeen.results;
    EXPECT_EQ(r["ready"], "yes");
    EXPECT_EQ(r["single.control"], "OK");
    EXPECT_EQ(r["single.text"], "Hello from the network");
    EXPECT_EQ(r["single.from"], "+4915123456789");
    EXPECT_EQ(r["single.delete"], "0");
    EXPECT_EQ(r["single.after"], std::to_string(uint32_t(ZV_SMS_NO_MSG_ERR)));
    EXPECT_EQ(r["three.inorder"], "The first part, the second part and the last.");
    EXPECT_EQ(r["three.shuffled"], "The first part, the second part and the last.");
    EXPECT_EQ(r["missing.held"], "1/2");
    EXPECT_EQ(r["missing.before"], "1");
    EXPECT_EQ(r["missing.after"], "0");
    EXPECT_EQ(r["send"], "0");
    EXPECT_NE(r["send.status"].find("sms_to=+4915550001 sms_text=\"Greetings from the module\""), std::string::npos)
        << r["send.status"];
    EXPECT_EQ(r["sm.set"], "0");
    EXPECT_EQ(r["sm.used"], "50/50");
    EXPECT_EQ(r["sm.full"], "yes");
    EXPECT_EQ(r["sm.clear"], "0");
    EXPECT_EQ(r["sm.cleared"], "0");
    EXPECT_EQ(r["cut.acked"], "1");
    EXPECT_EQ(r["reboot.kept"], "Kept across the power cut");
    const std::string &second2 = r["reboot.second"];
    EXPECT_TRUE(second2 == "absent" || second2 == "Stored while the power goes") << second2;
}

} // namespace
