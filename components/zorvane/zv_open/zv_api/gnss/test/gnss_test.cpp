// The GNSS family and the receiver handler on the chip's UART3 model, with a
// scripted receiver on the far end (a test task that watches the supply line
// and answers on the line): switching on runs the start-up (port speed
// detection, configuration sentences), the NMEA text reaches the
// application unparsed, switching off powers the receiver down; the setters
// check their values and save the settings record whole.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "../../../../../ats/test/ats_uart_test_support.h"
#include "sim_gpio.h"
#include "sim_uart.h"
#include "zorv_vfs_file.h"
#include "zv_file.h"
#include "zorv_gnss.h"
#include "zv_gnss.h"

// Each test body in the fixture runs as a lambda handed to run(), with results captured in locals
// and compared once it has finished. A Receiver on the test's stack is shared with receiverTask
// through gReceiver: the task polls the simulated port and pins, records what was sent and injects
// replies, while the test drives the zv_gnss calls. The receiver has to be started before
// switching on and stopped before the lambda ends, as the task keeps using the object until then.
// The last test needs no fixture and exercises the position copy directly.
extern "C" int zv_open_file_init(void);

namespace {

using namespace attest;

constexpr unsigned kUart3 = 2;

/* What the firmware sent the receiver, with the rate the port was at. */
struct Sent {
    // Read when the bytes are collected, not when they were written, so text sent just before a
    // rate change can be filed under the new rate.
    uint32_t baud;
    std::string bytes;
};

/* The scripted receiver: names itself at `answerBaud` once its supply is on
 * (or never, when 0), and records what it is sent. */
struct Receiver {
    uint32_t answerBaud = 9600;
    std::vector<Sent> sent;
    // Set once the name has gone out and cleared while the supply is off, so the receiver names
    // itself once per power cycle.
    bool announced = false;
    /* Sentences after its name (what the time aiding waits for). */
    bool talks = false;
    /* Talks, but not at a rate the port is at: garbage at each new rate. */
    bool babble = false;
    // Rate at which noise was last injected; 0 means none since power-up, so the first rate seen
    // counts as new.
    uint32_t babbledAt = 0;
    bool stop = false;
    osiThread_t *task = nullptr;

    std::string all() const
    {
        sim::HostAllocScope host;
        std::string text;
        for (const Sent &s : sent)
            text += s.bytes;
        return text;
    }
    // Joins what was sent near one rate. For 9600 the strict bounds are 470400 and 489600 after
    // multiplying by 50, so rates from 9409 to 9791 match.
    std::string at(uint32_t baud) const
    {
        sim::HostAllocScope host;
        std::string text;
        /* The achieved rate is the divider's, within 2 % of the asked one. */
        for (const Sent &s : sent)
            if (s.baud * 50 > baud * 49 && s.baud * 50 < baud * 51)
                text += s.bytes;
        return text;
    }
};
// Borrowed pointer to a test's local Receiver; stopReceiver() must return before that local goes
// out of scope.
Receiver *gReceiver;

void receiverTask(void *)
{
    while (!gReceiver->stop) {
        osiThreadSleep(5);
        Receiver &r = *gReceiver;
        {
            sim::HostAllocScope host;
            // Sent bytes are collected before the supply is looked at, so what went out just
            // before a power-off is still recorded.
            std::string tx = sim::uartTakeTx(kUart3);
            if (!tx.empty())
                r.sent.push_back({sim::uartLine(kUart3).baud, tx});
        }
        const bool powered = sim::gpio::latch(11);
        // Forgetting both marks lets a second power-up in the same test find a receiver that
        // answers afresh; the power-off test switches on twice.
        if (!powered)
            r.announced = false, r.babbledAt = 0;
        const uint32_t baud = sim::uartLine(kUart3).baud;
        // One burst per rate: without the comparison, noise would be injected again on every 5 ms
        // poll.
        if (powered && r.babble && baud != r.babbledAt) {
            r.babbledAt = baud;
            static const char kNoise[] = "\xf0\x0f\xe3\x1c\xf8";
            sim::uartInject(kUart3, kNoise, sizeof kNoise - 1);
        }
        // The name waits until the port itself is within 2 % of answerBaud, so the firmware has to
        // arrive at the right rate before it hears anything readable.
        if (powered && !r.announced && r.answerBaud != 0 && sim::uartLine(kUart3).baud * 50 > r.answerBaud * 49 &&
            sim::uartLine(kUart3).baud * 50 < r.answerBaud * 51) {
            r.announced = true;
            static const char kBanner[] = "$GPTXT,01,01,02,IC=UC6226*00\r\n";
            sim::uartInject(kUart3, kBanner, sizeof kBanner - 1);
            if (r.talks) {
                static const char kGga[] = "$GPGGA,000000.00,,,,,0,00,99.99,,,,,,*48\r\n";
                for (int i = 0; i < 3; i++)
                    sim::uartInject(kUart3, kGga, sizeof kGga - 1);
            }
        }
    }
    // This must be the task's last use of the Receiver: stopReceiver() waits for the null, and the
    // test may then let the object go.
    gReceiver->task = nullptr;
    osiThreadExit();
}

unsigned gEvents;
// Counts arrivals on port 3 and ignores other events and ports; the test zeroes the counter itself
// before injecting text.
void nmeaEvent(uint32_t event, zv_uart_port_number_e port, uint32_t)
{
    if (event == ZV_UART_EVENT_RX_ARRIVED && port == ZV_UART_PORT_3)
        gEvents++;
}

class Gnss : public ModemWorldAt {
protected:
    void start() override
    {
        startSettingsAndModem({"/config", "/user"});
        // A fatal assertion in a helper returns from that helper alone, so start() has to check
        // for it before building on a world that did not come up.
        if (HasFatalFailure())
            return;
        openUart1Channel();
        // File access is set up before the settings are read, since the next call looks for the
        // stored record.
        ASSERT_EQ(zv_open_file_init(), 0);
        zorv_gps_config_param_read();
        gpsautocheck();
    }

    void startReceiver(Receiver &r)
    {
        gReceiver = &r;
        r.task = osiThreadCreate("receiver", receiverTask, nullptr, 30, 4096, 0);
    }
    // Has to be called inside run(), as it sleeps until the task has seen the flag and cleared its
    // handle.
    void stopReceiver()
    {
        gReceiver->stop = true;
        while (gReceiver->task != nullptr)
            osiThreadSleep(10);
    }

    /* Waits (virtual time) until the start-up reached the running state. */
    bool waitRunning()
    {
        // Polls at most 500 times at 10 ms, about 5 seconds; running out is not an error here but
        // shows in the return value.
        for (int i = 0; i < 500 && zv_gnss_state_info_get() != GNSS_POSITIONING; i++)
            osiThreadSleep(10);
        // The state is read again after another 100 ms, so a start-up that reaches the running
        // state and has dropped out by then counts as failed.
        osiThreadSleep(100);
        return zv_gnss_state_info_get() == GNSS_POSITIONING && gnss_operation_param.gnss_first_open_success;
    }
};

TEST_F(Gnss, WithoutASettingsFileTheDefaultsHoldAndNothingIsWritten)
{
    zorv_gps_handle h{};
    int readBack = 0;
    uint16_t mask = 0;
    auto r = run([&] {
        h = zorv_gps_config_param;
        mask = zorv_gnss_sys_mask();
        zorv_gps_handle onDisk;
        // Just the return value matters: a negative one shows that reading the settings has not
        // created the file.
        readBack = zorv_vfs_sfile_read(ZORV_GNSS_CFG_FILE, &onDisk, sizeof onDisk);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(h.nmea_handle_cfg.gnss_nmea_sys_type, 5u);
    EXPECT_EQ(mask, 0x1011);
    EXPECT_TRUE(h.nmea_handle_cfg.nmeasrc_enable);
    EXPECT_EQ(h.nmea_handle_cfg.gps_gp_nmea_type, 31u);
    EXPECT_EQ(h.outport.type, PORT_USBNMEA);
    EXPECT_EQ(h.outport.out_channel, 5);
    EXPECT_EQ(h.agps.profile_inx, 1);
    EXPECT_STREQ(h.agps.agpsmodelID, "Zorvane");
    EXPECT_NE(strstr(h.agps.agps_url, "/rxn-api/locationApi/rtcm"), nullptr);
    EXPECT_FALSE(h.gpsautoflag);
    EXPECT_LT(readBack, 0);
}

TEST_F(Gnss, SwitchingOnConfiguresTheReceiverAndItsNmeaReachesTheApplication)
{
    Receiver rx;
    // The results start at -1, which no expectation accepts, so a call that was never reached
    // cannot pass for a success.
    int first = -1, second = -1, off = -1, offAgain = -1, nmea = -1;
    bool running = false, supplyOn = false, supplyOffAfter = true, line12High = false;
    uint8_t stateAfterOff = 0xFF;
    std::string nmeaText;
    size_t nmeaLength = 0;
    unsigned events = 0;
    auto r = run([&] {
        startReceiver(rx);
        first = zv_gnss_switch(GNSS_ENABLE);
        // Comes before the wait for the running state, so the refusal must already hold while the
        // start-up may still be under way.
        second = zv_gnss_switch(GNSS_ENABLE);
        running = waitRunning();
        supplyOn = sim::gpio::latch(11);
        ASSERT_EQ(zv_gnss_callback_register(nmeaEvent), 0);
        // Zeroed after registering and before injecting, so the count covers the sentences below
        // and not the start-up traffic.
        gEvents = 0;
        std::string sentences;
        {
            sim::HostAllocScope host;
            // Each sentence is 70 bytes, 280 in all, which is more than the 100-byte buffer below
            // can take and so forces a full read.
            for (int i = 0; i < 4; i++)
                sentences += "$GNGGA,120000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,47.0,M,,*47\r\n";
        }
        sim::uartInject(kUart3, sentences.data(), sentences.size());
        osiThreadSleep(500);
        events = gEvents;
        uint8_t buf[100];
        nmea = zv_gnss_nmea_get(ZV_UART_PORT_3, buf, sizeof buf);
        {
            sim::HostAllocScope host;
            nmeaText.assign(reinterpret_cast<char *>(buf), sizeof buf);
        }
        // The bounded length is needed because a filled buffer has no terminator; 100 means no
        // zero byte was found in it.
        nmeaLength = strnlen(reinterpret_cast<char *>(buf), sizeof buf);
        off = zv_gnss_switch(GNSS_DISABLE);
        osiThreadSleep(100);
        stateAfterOff = zv_gnss_state_info_get();
        supplyOffAfter = !sim::gpio::latch(11);
        line12High = sim::gpio::latch(12);
        offAgain = zv_gnss_switch(GNSS_DISABLE);
        stopReceiver();
    });
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, int(ZV_GNSS_ALREADY_OPEN));
    EXPECT_TRUE(running);
    EXPECT_TRUE(supplyOn);
    // The receiver named itself at 9600: the sentences follow at that rate.
    const std::string at9600 = rx.at(9600);
    EXPECT_NE(at9600.find("$CFGSYS,H1011\r\n"), std::string::npos) << at9600;
    // The explicit length of 18 keeps the zero byte after the line end in the comparison: 15
    // characters, CR, LF and the zero. Built from the bare literal, the string would stop before
    // it.
    EXPECT_NE(at9600.find(std::string("$CFGDYN,h03,0,0\r\n\0", 18)), std::string::npos);
    EXPECT_NE(at9600.find(std::string("$CFGSAVE\r\n\0", 11)), std::string::npos);
    // Once the receiver has been heard at 9600, no configuration sentence may have gone out at the
    // other rate.
    EXPECT_EQ(rx.at(115200).find("$CFG"), std::string::npos);
    EXPECT_GT(events, 0u);
    EXPECT_EQ(nmea, 0);
    EXPECT_EQ(nmeaLength, 100u); // filled whole, not terminated
    EXPECT_EQ(nmeaText.substr(0, 7), "$GNGGA,");
    EXPECT_EQ(off, 0);
    EXPECT_EQ(stateAfterOff, GNSS_CLOSE);
    EXPECT_TRUE(supplyOffAfter);
    EXPECT_TRUE(line12High);
    EXPECT_EQ(offAgain, 0);
}

TEST_F(Gnss, AReceiverHeardAtNeitherRateGetsTheSentencesAt115200AndResetSendsTheCheckedSentence)
{
    Receiver rx;
    rx.answerBaud = 0;
    rx.babble = true;
    std::string configured;
    bool running = false;
    int reset = -1;
    auto r = run([&] {
        startReceiver(rx);
        ASSERT_EQ(zv_gnss_switch(GNSS_ENABLE), 0);
        running = waitRunning();
        {
            sim::HostAllocScope host;
            // The start-up sentences are copied out and the record cleared, so what all() returns
            // later belongs to the reset and the switch-off.
            configured = rx.at(115200);
            rx.sent.clear();
        }
        reset = zv_gnss_switch(GNSS_RESET);
        osiThreadSleep(200);
        zv_gnss_switch(GNSS_DISABLE);
        stopReceiver();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(running);
    EXPECT_EQ(reset, 0);
    EXPECT_NE(configured.find("$CFGSYS,H1011\r\n"), std::string::npos) << configured;
    EXPECT_NE(configured.find(std::string("$CFGSAVE\r\n\0", 11)), std::string::npos);
    const std::string all = rx.all();
    // Unlike the start-up form, this one carries a checksum: the XOR of the characters in
    // CFGSYS,H1011 is 0x7e.
    EXPECT_NE(all.find("$CFGSYS,H1011*7e\r\n"), std::string::npos) << all;
    EXPECT_NE(all.find(std::string("$cfgprt,1,0,9600,129,3\r\n\0", 25)), std::string::npos) << all;
}

TEST_F(Gnss, AfterNetworkTimeTheStoredPositionAndAChecksummedTimeAidTheReceiver)
{
    Receiver rx;
    rx.talks = true;
    bool running = false;
    auto r = run([&] {
        auto store = [](const char *name, const char *text) {
            ZFILE fd = zv_fopen(name, "wb+");
            zv_fwrite(text, 1, strlen(text), fd);
            zv_fclose(fd);
        };
        store("UFS:gnss_data", "receiver data");
        store("UFS:gnss_loca", "$AIDPOS,4807.038,N,01131.000,E,545.4\r\n");
        // Stands in for network time having arrived; it is set before switching on and cleared at
        // the end because it is a global that outlives the test.
        zorv_gnss_nwrtc_update_flag = true;
        startReceiver(rx);
        ASSERT_EQ(zv_gnss_switch(GNSS_ENABLE), 0);
        running = waitRunning();
        zv_gnss_switch(GNSS_DISABLE);
        stopReceiver();
        zorv_gnss_nwrtc_update_flag = false;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(running);
    const std::string all = rx.all();
    const size_t prt = all.find("$CFGPRT,1\r\n");
    const size_t pos = all.find("$AIDPOS,4807.038,N,01131.000,E,545.4\r\n");
    const size_t aid = all.find("$AIDTIME,");
    ASSERT_NE(prt, std::string::npos) << all;
    ASSERT_NE(pos, std::string::npos) << all;
    ASSERT_NE(aid, std::string::npos) << all;
    EXPECT_LT(prt, pos);
    EXPECT_LT(pos, aid);
    // Seven numbers, then the XOR of the characters between '$' and '*'.
    const size_t star = all.find('*', aid);
    const size_t end = all.find("\r\n", aid);
    ASSERT_NE(star, std::string::npos);
    // The asterisk must come before the line end that follows $AIDTIME, or it would belong to a
    // later sentence and the sum would cover the wrong text.
    ASSERT_LT(star, end);
    unsigned sum = 0;
    for (size_t i = aid + 1; i < star; i++)
        sum ^= uint8_t(all[i]);
    EXPECT_EQ(strtoul(all.c_str() + star + 1, nullptr, 16), sum) << all.substr(aid, end - aid);
    // 9 is the length of "$AIDTIME,", so the fields run from the first number up to the asterisk;
    // seven numbers have six commas between them.
    const std::string fields = all.substr(aid + 9, star - aid - 9);
    EXPECT_EQ(std::count(fields.begin(), fields.end(), ','), 6) << fields;
}

TEST_F(Gnss, APowerOffEndsWhenTheReceiverDataTaskAcknowledgesOrAfterFiveSeconds)
{
    Receiver rx;
    int64_t withTask = -1, withoutTask = -1;
    auto r = run([&] {
        startReceiver(rx);
        // The same receiver goes through two power cycles, first with the data task enabled and
        // then without it.
        for (int apflash = 1; apflash >= 0; apflash--) {
            ASSERT_EQ(zv_gnss_apflash_enable(uint8_t(apflash)), 0);
            ASSERT_EQ(zv_gnss_switch(GNSS_ENABLE), 0);
            ASSERT_TRUE(waitRunning());
            // The clock starts after the running state is reached, so the difference is the time
            // the switch-off call itself blocks.
            const int64_t start = osiUpTime();
            ASSERT_EQ(zv_gnss_switch(GNSS_DISABLE), 0);
            (apflash ? withTask : withoutTask) = osiUpTime() - start;
        }
        // The loop ends with the setting at 0, so it is put back to 1 for whatever runs next.
        zv_gnss_apflash_enable(1);
        stopReceiver();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_LT(withTask, 1000);
    EXPECT_GE(withoutTask, 5000);
    EXPECT_LT(withoutTask, 6000);
}

TEST_F(Gnss, SettersCheckTheirValuesAndSaveTheRecordWhole)
{
    struct Result {
        const char *name;
        int got, want;
    };
    std::vector<Result> results;
    zorv_gps_handle saved{};
    int savedSize = 0;
    auto r = run([&] {
        // Results are gathered here and compared after the run, so one wrong value does not hide
        // the rest; the cast brings unsigned error codes to the type the setters return.
        auto check = [&](const char *name, int got, uint32_t want) {
            sim::HostAllocScope host;
            results.push_back({name, got, int(want)});
        };
        check("system index 1", zv_gnss_sys_type_cfg(1), ZV_GNSS_INVALID_PARAM_ERR);
        check("system index 2", zv_gnss_sys_type_cfg(2), ZV_GNSS_INVALID_PARAM_ERR);
        check("system index 8", zv_gnss_sys_type_cfg(8), ZV_GNSS_INVALID_PARAM_ERR);
        // 5 is the default, so this succeeds without saving; the read that follows proves it and
        // has to stay ahead of the change to 3, which does write.
        check("unchanged system", zv_gnss_sys_type_cfg(5), 0);
        check("nothing written yet", zorv_vfs_sfile_read(ZORV_GNSS_CFG_FILE, &saved, sizeof saved) < 0, 1);
        check("system index 3", zv_gnss_sys_type_cfg(3), 0);
        check("switch 3", zv_gnss_switch(zv_GnssSW(3)), ZV_GNSS_INVALID_PARAM_ERR);
        check("assistance 2", zv_gnss_agps_cfg(zv_AGPSGnssSW(2)), ZV_GNSS_INVALID_PARAM_ERR);
        check("assistance on", zv_gnss_agps_cfg(AGPS_GNSS_ENABLE), 0);
        check("get NULL", zv_gnss_agps_get_cfg(nullptr), ZV_GNSS_PARAM_NULL_ERR);
        check("cfg NULL", zv_gnss_get_cfg(nullptr), ZV_GNSS_PARAM_NULL_ERR);
        check("param NULL", zv_gnss_agps_param_cfg_ex(nullptr), ZV_GNSS_INVALID_PARAM_ERR);
        check("callback NULL", zv_gnss_callback_register(nullptr), ZV_GNSS_CB_NULL_ERR);
        uint8_t buf[4];
        check("nmea length 0", zv_gnss_nmea_get(ZV_UART_PORT_3, buf, 0), ZV_GNSS_INVALID_PARAM_ERR);
        check("apflash 2", zv_gnss_apflash_enable(2), ZV_GNSS_INVALID_PARAM_ERR);
        check("apflash retry 2", zv_gnss_apflash_retry_enable(2), ZV_GNSS_INVALID_PARAM_ERR);
        check("apflash recv 2", zv_gnss_apflash_set_recv_status(2), ZV_GNSS_INVALID_PARAM_ERR);
        check("apflash retry", zv_gnss_apflash_retry_enable(1), 0);
        check("apflash retries counted", gnss_apflash_flag.gnss_apflash_retrytime, 1);
        // 26 letters plus 4 digits make 30 characters, which is refused, while 29 is accepted: the
        // longest vendor name allowed is 29.
        const char v30[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
        const char v29[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012";
        check("vendor of 30", zv_gnss_agps_param_cfg(0, nullptr, v30, nullptr, nullptr), ZV_GNSS_INVALID_PARAM_ERR);
        check("vendor of 29", zv_gnss_agps_param_cfg(0, nullptr, v29, nullptr, nullptr), 0);
        check("profile 8", zv_gnss_agps_param_cfg(8, nullptr, nullptr, nullptr, nullptr), ZV_GNSS_INVALID_PARAM_ERR);
        zorv_agps_cfg_ex cfg{};
        zv_gnss_agps_get_cfg(&cfg);
        cfg.agps_apn_cfg.ip_version = 4;
        check("ip version 4", zv_gnss_agps_param_cfg_ex(&cfg), ZV_GNSS_INVALID_PARAM_ERR);
        // Read afresh to drop the refused IP version; otherwise the next call would fail for that
        // value and not test the name and profile.
        zv_gnss_agps_get_cfg(&cfg);
        strcpy(cfg.agps_apn_cfg.agps_apn, "gnss.apn");
        cfg.profile_inx = 3;
        check("apn and profile", zv_gnss_agps_param_cfg_ex(&cfg), 0);
        savedSize = zorv_vfs_sfile_read(ZORV_GNSS_CFG_FILE, &saved, sizeof saved);
    });
    ASSERT_TRUE(r.finished);
    for (const Result &res : results)
        EXPECT_EQ(res.got, res.want) << res.name;
    // The size comes first, since a short read would leave part of the record at zero; the fields
    // below were set by different calls and must all survive in the one last saved.
    ASSERT_EQ(savedSize, int(sizeof saved));
    EXPECT_EQ(saved.nmea_handle_cfg.gnss_nmea_sys_type, 3u);
    EXPECT_TRUE(saved.agps.agpsflag);
    EXPECT_STREQ(saved.agps.agpsvendorID, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012");
    EXPECT_EQ(saved.agps.profile_inx, 3);
    EXPECT_STREQ(saved.agps_apn_cfg.agps_apn, "gnss.apn");
}

} // namespace

/* The position record: nothing without a source (none fills one in this
 * build) or without room for it; from a source, all 808 bytes. */
TEST(GnssPosition, CopiedWholeFromItsSourceOnly)
{
    zv_gnss_data_t out;
    // A non-zero fill makes an unwanted write visible: valid must still read 0x5A after the
    // refused call.
    memset(&out, 0x5A, sizeof out);
    zorv_gnss_position_source = nullptr;
    EXPECT_EQ(zorv_get_gnss_data_info(&out), -1) << "no source";
    EXPECT_EQ(out.valid, 0x5A) << "nothing written";
    zv_gnss_data_t fix = {};
    fix.valid = 1;
    fix.lon_dir = 'E';
    fix.lat_dir = 'N';
    fix.longitude = 113.5;
    fix.latitude = 22.25;
    fix.cn_count = 2;
    // A value deep inside the array shows up a copy that stops early.
    fix.cn[159] = 44;
    fix.sat_num = 9;
    fix.nav_mode = 3;
    zorv_gnss_position_source = &fix;
    EXPECT_EQ(zorv_get_gnss_data_info(nullptr), -1);
    EXPECT_EQ(zorv_get_gnss_data_info(&out), 0);
    // The source points at a local of this test, so it is cleared before that local goes away.
    zorv_gnss_position_source = nullptr;
    EXPECT_EQ(memcmp(&out, &fix, sizeof out), 0);
    EXPECT_EQ(out.cn[159], 44u);
    EXPECT_EQ(out.nav_mode, 3u);
}
