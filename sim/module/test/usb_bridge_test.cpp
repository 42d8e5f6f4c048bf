// The module's USB port over usbredir: a host-side usbredir client (the
// protocol's host end, as qemu's usb-redir speaks it) connects to the bridge,
// sees the device announced, configures it with the protocol's own message,
// reads descriptors through control transfers and talks AT over the ACM
// port's bulk endpoints to the firmware's AT engine.
#include <gtest/gtest.h>

#include <ctype.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <usbredirparser.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drv_serial.h"
#include "drv_usb.h"
#include "netdev.h"
#include "zorv_usbnet.h"
#include "../../../components/net/test/net_test_util.h"
#include "osi_api.h"
#include "hal_pmic_reg.h"
#include "sim_harness.h"
#include "sim_pmic.h"
#include "sim_source_dir.h"
#include "sim_usb.h"
#include "../src/usb_bridge.h"
#include "usb_serial.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "file_server.h"

// The ACM-only composition by default: one CDC ACM port (interfaces 0 and 1),
// the AT engine's "ACM0". The network tests choose the network compositions.
// The manager is started by hand here, with no USB service to pass VBUS
// changes on: always-on detection.
extern "C" int __wrap_zv_usb_get_det_mode(void) { return ZV_USB_DET_AON; }

namespace {
int gEnumMode = ZV_USB_ENUM_ACM_ONLY;
} // namespace
extern "C" int __wrap_zv_usb_get_enum_mode(void) { return gEnumMode; }

namespace {

constexpr uint32_t kACM0 = DRV_SERIAL_NAME('A', 'C', 'M', '0');

struct Reply {
    uint8_t status = 0xff;
    std::string data;
    size_t length = 0;
};

// The host end of the protocol, on a host thread of the test.
class Client {
public:
    explicit Client(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
        parser_ = usbredirparser_create();
        parser_->priv = this;
        parser_->read_func = [](void *p, uint8_t *d, int n) -> int {
            ssize_t r = recv(self(p).fd_, d, size_t(n), MSG_DONTWAIT);
            if (r < 0 && errno == EAGAIN)
                return 0;
            return r <= 0 ? -1 : int(r);
        };
        parser_->write_func = [](void *p, uint8_t *d, int n) -> int {
            ssize_t r = send(self(p).fd_, d, size_t(n), MSG_NOSIGNAL);
            return r < 0 ? -1 : int(r);
        };
        parser_->log_func = [](void *, int, const char *) {};
        parser_->device_connect_func = [](void *p, usb_redir_device_connect_header *h) {
            self(p).connect_ = *h;
            self(p).deviceConnected_ = true;
        };
        parser_->device_disconnect_func = [](void *p) {
            self(p).deviceConnected_ = false;
            self(p).disconnects_++;
        };
        parser_->interface_info_func = [](void *p, usb_redir_interface_info_header *h) {
            self(p).interfaces_ = *h;
            self(p).interfaceInfos_++;
        };
        parser_->ep_info_func = [](void *p, usb_redir_ep_info_header *h) { self(p).endpoints_ = *h; };
        parser_->configuration_status_func = [](void *p, uint64_t id, usb_redir_configuration_status_header *h) {
            self(p).replies_[id] = Reply{h->status, std::string(), h->configuration};
        };
        parser_->control_packet_func = [](void *p, uint64_t id, usb_redir_control_packet_header *h, uint8_t *d,
                                          int n) {
            self(p).replies_[id] = Reply{h->status, std::string(reinterpret_cast<char *>(d), size_t(n)), h->length};
            usbredirparser_free_packet_data(self(p).parser_, d);
        };
        parser_->bulk_packet_func = [](void *p, uint64_t id, usb_redir_bulk_packet_header *h, uint8_t *d, int n) {
            size_t length = size_t(h->length) | size_t(h->length_high) << 16;
            self(p).replies_[id] = Reply{h->status, std::string(reinterpret_cast<char *>(d), size_t(n)), length};
            usbredirparser_free_packet_data(self(p).parser_, d);
        };
        parser_->interrupt_packet_func = [](void *p, uint64_t id, usb_redir_interrupt_packet_header *h, uint8_t *d,
                                            int n) {
            self(p).replies_[id] = Reply{h->status, std::string(reinterpret_cast<char *>(d), size_t(n)), h->length};
            usbredirparser_free_packet_data(self(p).parser_, d);
        };
        uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
        usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
        usbredirparser_init(parser_, "test host", caps, USB_REDIR_CAPS_SIZE, 0);
    }
    ~Client()
    {
        usbredirparser_destroy(parser_);
        if (fd_ >= 0)
            close(fd_);
    }

    bool connected() const { return connected_; }
    bool deviceConnected() const { return deviceConnected_; }
    const usb_redir_device_connect_header &device() const { return connect_; }
    const usb_redir_interface_info_header &interfaces() const { return interfaces_; }
    const usb_redir_ep_info_header &endpoints() const { return endpoints_; }
    unsigned disconnects() const { return disconnects_; }
    unsigned interfaceInfos() const { return interfaceInfos_; }
    void reset() { usbredirparser_send_reset(parser_); }

    // Exchanges messages until `done` or the time-out; false on time-out.
    bool pump(const std::function<bool()> &done, int timeoutMs = 3000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (usbredirparser_has_data_to_write(parser_))
                usbredirparser_do_write(parser_);
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5) > 0 && usbredirparser_do_read(parser_) == usbredirparser_read_io_error)
                return false;
        }
        return true;
    }

    Reply await(uint64_t id)
    {
        pump([&] { return replies_.count(id) != 0; });
        Reply r = replies_.count(id) != 0 ? replies_[id] : Reply{};
        replies_.erase(id);
        return r;
    }

    Reply setConfiguration(uint8_t value)
    {
        usb_redir_set_configuration_header h{value};
        usbredirparser_send_set_configuration(parser_, ++id_, &h);
        return await(id_);
    }

    Reply control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                  const std::string &out = std::string())
    {
        usb_redir_control_packet_header h{};
        h.endpoint = requestType & 0x80;
        h.requesttype = requestType;
        h.request = request;
        h.value = value;
        h.index = index;
        h.length = length;
        usbredirparser_send_control_packet(parser_, ++id_, &h, bytes(out), int(out.size()));
        return await(id_);
    }

    uint64_t bulk(uint8_t ep, size_t length, const std::string &out = std::string())
    {
        usb_redir_bulk_packet_header h{};
        h.endpoint = ep;
        h.length = uint16_t(length);
        h.length_high = uint16_t(length >> 16);
        usbredirparser_send_bulk_packet(parser_, ++id_, &h, bytes(out), int(out.size()));
        return id_;
    }

    // Sends a line and reads IN transfers until the answer ends in "OK\r\n"
    // or "ERROR\r\n" (or nothing more comes).
    std::string command(uint8_t out, uint8_t in, const std::string &line)
    {
        if (await(bulk(out, line.size(), line)).status != usb_redir_success)
            return "OUT failed";
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        uint64_t id = bulk(in, 512);
        while (std::chrono::steady_clock::now() < deadline) {
            pump([&] { return replies_.count(id) != 0; }, 200);
            if (replies_.count(id) == 0)
                continue;
            text += replies_[id].data;
            replies_.erase(id);
            if (text.size() >= 4 && (text.compare(text.size() - 4, 4, "OK\r\n") == 0 ||
                                     (text.size() >= 7 && text.compare(text.size() - 7, 7, "ERROR\r\n") == 0)))
                break;
            id = bulk(in, 512);
        }
        return text;
    }

private:
    static Client &self(void *p) { return *static_cast<Client *>(p); }
    // The parser takes no data pointer at all for a transfer without data.
    static uint8_t *bytes(const std::string &s)
    {
        return s.empty() ? nullptr : reinterpret_cast<uint8_t *>(const_cast<char *>(s.data()));
    }
    int fd_ = -1;
    bool connected_ = false;
    bool deviceConnected_ = false;
    unsigned disconnects_ = 0, interfaceInfos_ = 0;
    uint64_t id_ = 0;
    usbredirparser *parser_ = nullptr;
    usb_redir_device_connect_header connect_{};
    usb_redir_interface_info_header interfaces_{};
    usb_redir_ep_info_header endpoints_{};
    std::map<uint64_t, Reply> replies_;
};

// Bulk endpoints of the ACM data interface (class 0x0A) from ep_info.
void acmEndpoints(const usb_redir_ep_info_header &eps, uint8_t dataInterface, uint8_t *in, uint8_t *out)
{
    for (unsigned i = 1; i < 32; i++) {
        if (eps.type[i] != usb_redir_type_bulk || eps.interface[i] != dataInterface)
            continue;
        uint8_t address = uint8_t((i & 16) << 3 | (i & 15));
        (i & 16 ? *in : *out) = address;
    }
}

struct BridgeSeen {
    bool connected = false, deviceConnected = false;
    uint16_t vendor = 0, product = 0;
    usb_redir_interface_info_header interfaces{};
    Reply config, deviceDescriptor;
    uint8_t in = 0, out = 0;
    std::string at, atv;
    std::vector<std::pair<std::string, uint8_t>> refused;
    std::string afterRefusals;
};

void hostSide(const std::string &path, BridgeSeen &seen)
{
    Client c(path);
    seen.connected = c.connected();
    if (!seen.connected)
        return;
    seen.deviceConnected = c.pump([&] { return c.deviceConnected(); }, 5000);
    if (!seen.deviceConnected)
        return;
    seen.vendor = c.device().vendor_id;
    seen.product = c.device().product_id;
    seen.deviceDescriptor = c.control(0x80, 6, 0x0100, 0, 18);
    seen.config = c.setConfiguration(1);
    seen.interfaces = c.interfaces();
    uint8_t dataInterface = 0xff, commInterface = 0xff;
    for (unsigned i = 0; i < c.interfaces().interface_count && i < 32; i++) {
        if (c.interfaces().interface_class[i] == 0x0a)
            dataInterface = c.interfaces().interface[i];
        if (c.interfaces().interface_class[i] == 0x02)
            commInterface = c.interfaces().interface[i];
    }
    acmEndpoints(c.endpoints(), dataInterface, &seen.in, &seen.out);
    if (seen.in == 0 || seen.out == 0)
        return;
    // DTR up, as cdc-acm does when the tty opens.
    c.control(0x21, USB_CDC_REQ_SET_CONTROL_LINE_STATE, 3, commInterface, 0);
    seen.at = c.command(seen.out, seen.in, "AT\r");
    seen.atv = c.command(seen.out, seen.in, "AT&V\r");
    // What a host must not be able to do, each refused with its status.
    struct Bad {
        const char *name;
        uint64_t id;
    };
    std::vector<Bad> bad = {
        {"endpoint the device does not have", c.bulk(0x0e, 3, "AT\r")},
        {"IN endpoint of another type", c.bulk(0x80 | 0x0e, 64)},
        {"OUT longer than the transfer limit", c.bulk(seen.out, 0x20000, std::string(0x20000, 'a'))},
        {"reserved endpoint bits", c.bulk(uint8_t(seen.out | 0x10), 3, "AT\r")},
    };
    for (const Bad &b : bad)
        seen.refused.emplace_back(b.name, c.await(b.id).status);
    seen.afterRefusals = c.command(seen.out, seen.in, "AT\r");
}

// The firmware with the ACM-only composition and the AT engine on ACM0,
// paced to the wall clock, its USB port on the bridge at `path` while `host`
// runs on a host thread.
sim::RunResult servePort(const std::string &path, const std::function<void()> &host)
{
    sim::RunOptions options;
    options.clock = sim::ClockMode::Paced;
    options.limitMs = 180000;
    return sim::runFirmware(
        [&] {
            zv_uart_init();
            zorv_at_engine_init();
            drvUsbInit();
            drvUsbSetWorkMode(DRV_USB_ECM_AND_SERIALS);
            drvUsbEnable(0);
            EXPECT_TRUE(zorv_at_userial_create(kACM0, 4096, 4096));
            std::atomic<bool> done{false};
            std::thread thread;
            {
                sim::HostAllocScope scope;
                ASSERT_TRUE(sim::module::usbredir::start(path));
                thread = std::thread([&] {
                    host();
                    done = true;
                });
            }
            while (!done)
                osiThreadSleep(10);
            sim::HostAllocScope scope;
            thread.join();
            sim::module::usbredir::stop();
        },
        options);
}

} // namespace

TEST(UsbBridge, HostEnumeratesConfiguresAndTalksAtOverAcm)
{
    std::string dir = (std::filesystem::temp_directory_path() / "usbredir-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string path = dir + "/usb";
    BridgeSeen seen;
    auto r = servePort(path, [&] { hostSide(path, seen); });
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(seen.connected);
    ASSERT_TRUE(seen.deviceConnected) << "the bridge announces the device";
    EXPECT_EQ(seen.vendor, DRV_USB_MAKER_VID);
    EXPECT_EQ(seen.product, 0x0901);
    EXPECT_EQ(seen.deviceDescriptor.status, usb_redir_success);
    EXPECT_EQ(seen.deviceDescriptor.data.size(), 18u);
    EXPECT_EQ(seen.config.status, usb_redir_success);
    EXPECT_EQ(seen.config.length, 1u) << "the configuration the device reports";
    // ACM0 (communication and data interfaces) and the two debug serials.
    EXPECT_EQ(seen.interfaces.interface_count, 4u);
    ASSERT_NE(seen.in, 0);
    ASSERT_NE(seen.out, 0);
    EXPECT_EQ(seen.at, "AT\r\r\nOK\r\n");
    // A longer answer, over several IN transfers when they are short.
    EXPECT_EQ(seen.atv.compare(0, 5, "AT&V\r"), 0) << seen.atv;
    ASSERT_GT(seen.atv.size(), 20u) << seen.atv;
    EXPECT_EQ(seen.atv.substr(seen.atv.size() - 4), "OK\r\n") << seen.atv;
    for (const auto &refused : seen.refused)
        EXPECT_EQ(refused.second, usb_redir_inval) << refused.first;
    EXPECT_EQ(seen.afterRefusals, "AT\r\r\nOK\r\n") << "the port still works";
}

// A peer is a host at the end of the module's cable: while it is connected
// the PMIC's charger input sees VBUS from a standard downstream port, and
// once it has gone VBUS is gone too.
TEST(UsbBridge, APeerBringsVbusAndTakesItAway)
{
    std::string dir = (std::filesystem::temp_directory_path() / "usbredir-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string path = dir + "/usb";
    uint16_t before = 0xffff, during = 0, after = 0xffff;
    bool announced = false, pluggedAfter = true;
    auto r = servePort(path, [&] {
        before = sim::pmicRegister(PMIC_CHGR_STATUS);
        {
            Client c(path);
            announced = c.connected() && c.pump([&] { return c.deviceConnected(); }, 5000);
            during = sim::pmicRegister(PMIC_CHGR_STATUS);
        }
        for (int i = 0; i < 500 && sim::usb::hostPlugged(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pluggedAfter = sim::usb::hostPlugged();
        after = sim::pmicRegister(PMIC_CHGR_STATUS);
    });
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(announced);
    EXPECT_EQ(before, 0) << "no cable, no VBUS";
    EXPECT_EQ(during & (PMIC_CHGR_STATUS_PRESENT | PMIC_CHGR_STATUS_POWER_ON),
              PMIC_CHGR_STATUS_PRESENT | PMIC_CHGR_STATUS_POWER_ON);
    EXPECT_EQ(during & ((1u << 7) | (1u << 8) | PMIC_CHGR_STATUS_DCP), 1u << 7) << "a standard downstream port";
    EXPECT_FALSE(pluggedAfter);
    EXPECT_EQ(after, 0);
}

// A device that does not enumerate again after the host's reset (it stalls
// the device descriptor) is gone for the host: a disconnect, no interfaces of
// a device that did not answer; once it answers again it is announced anew.
TEST(UsbBridge, DeviceThatFailsToEnumerateAfterAResetIsDisconnected)
{
    std::string dir = (std::filesystem::temp_directory_path() / "usbredir-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string path = dir + "/usb";
    bool announced = false, disconnected = false, reannounced = false;
    unsigned infosAfterReset = 0;
    uint16_t vendorAgain = 0;
    auto r = servePort(path, [&] {
        Client c(path);
        if (!c.connected() || !c.pump([&] { return c.deviceConnected(); }, 5000))
            return;
        announced = true;
        sim::module::usbredir::setStallForTest([](const std::string &setup) {
            return setup.size() == 8 && uint8_t(setup[1]) == 6 && uint8_t(setup[3]) == 1;
        });
        unsigned infos = c.interfaceInfos();
        c.reset();
        disconnected = c.pump([&] { return c.disconnects() != 0; }, 5000);
        infosAfterReset = c.interfaceInfos() - infos;
        sim::module::usbredir::setStallForTest(nullptr);
        reannounced = c.pump([&] { return c.deviceConnected(); }, 5000);
        vendorAgain = c.device().vendor_id;
    });
    sim::module::usbredir::setStallForTest(nullptr);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(announced);
    EXPECT_TRUE(disconnected) << "the host is told the device is gone";
    EXPECT_EQ(infosAfterReset, 0u) << "no interfaces of a device that did not enumerate";
    EXPECT_TRUE(reannounced);
    EXPECT_EQ(vendorAgain, DRV_USB_MAKER_VID);
}

namespace {

// The bytes of an "od -An -tx1" dump.
std::string fromHexDump(const std::string &dump)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < dump.size(); i++) {
        if (isxdigit(uint8_t(dump[i])) && isxdigit(uint8_t(dump[i + 1]))) {
            bytes.push_back(char(std::stoi(dump.substr(i, 2), nullptr, 16)));
            i++;
        }
    }
    return bytes;
}

// Runs the USB test VM (tools/usbvm) on the port until it powers off; its
// console output. `mode` goes to the VM's init on the kernel command line.
std::string runVm(const std::string &path, const std::string &mode = "usbvm=at")
{
    std::string source = simSourceDir();
    std::string cache;
    {
        FILE *build = popen((source + "/tools/usbvm/build.sh").c_str(), "r");
        char line[512];
        while (build != nullptr && fgets(line, sizeof(line), build) != nullptr)
            cache = line;
        if (build == nullptr || pclose(build) != 0)
            return "the VM could not be built";
        while (!cache.empty() && cache.back() == '\n')
            cache.pop_back();
    }
    std::string initramfs;
    if (FILE *current = fopen((cache + "/initramfs.current").c_str(), "r")) {
        char line[256] = {};
        if (fgets(line, sizeof(line), current) != nullptr)
            initramfs = line;
        fclose(current);
        while (!initramfs.empty() && initramfs.back() == '\n')
            initramfs.pop_back();
    }
    if (initramfs.empty())
        return "the VM's initramfs is not named";
    std::string command = "timeout 150 qemu-system-x86_64 -m 256 -nographic -no-reboot -kernel " + cache +
                          "/vmlinuz -initrd " + cache + "/" + initramfs +
                          " -append 'console=ttyS0 quiet no_timer_check " + mode + "'" +
                          " -device qemu-xhci,id=xhci -chardev socket,id=usbredir0,path=" + path +
                          " -device usb-redir,chardev=usbredir0,bus=xhci.0 </dev/null 2>&1";
    FILE *vm = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while (vm != nullptr && (n = fread(buffer, 1, sizeof(buffer), vm)) > 0)
        out.append(buffer, n);
    if (vm != nullptr)
        pclose(vm);
    return out;
}

} // namespace

// The real Linux host stack: the VM's xHCI enumerates the module through
// qemu's usb-redir, cdc-acm binds /dev/ttyACM0, and AT from the VM reaches the
// AT engine.
TEST(UsbBridge, LinuxVmBindsCdcAcmAndTalksAt)
{
    std::string dir = (std::filesystem::temp_directory_path() / "usbvm-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string path = dir + "/usb";
    std::string console;
    auto r = servePort(path, [&] { console = runVm(path); });
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(r.finished);
    ASSERT_NE(console.find("USBVM: ttyACM0 bound"), std::string::npos) << console;
    size_t begin = console.find("USBVM-AT-BEGIN"), end = console.find("USBVM-AT-END");
    ASSERT_NE(begin, std::string::npos) << console;
    ASSERT_NE(end, std::string::npos) << console;
    std::string answers = fromHexDump(console.substr(begin + 14, end - begin - 14));
    EXPECT_EQ(answers.compare(0, 9, "AT\r\r\nOK\r\n"), 0) << answers;
    EXPECT_NE(answers.find("ATE0\r\r\nOK\r\n"), std::string::npos) << answers;
    size_t atv = answers.find("AT&V");
    ASSERT_NE(atv, std::string::npos) << answers;
    ASSERT_GE(answers.size(), 4u);
    EXPECT_EQ(answers.substr(answers.size() - 4), "OK\r\n") << answers;
}

namespace {

std::string sha256Of(const std::string &data, const std::string &dir)
{
    std::string file = dir + "/expected";
    FILE *f = fopen(file.c_str(), "wb");
    if (f == nullptr)
        return "";
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::string digest;
    if (FILE *p = popen(("sha256sum " + file).c_str(), "r")) {
        char line[256] = {};
        if (fgets(line, sizeof(line), p) != nullptr)
            digest = std::string(line).substr(0, 64);
        pclose(p);
    }
    return digest;
}

// The firmware's traces of a network VM run (USB, network device and its
// control), timestamped, shown beside the VM's console when a check fails.
// The up-time is read before the lock: reading it is a register access, at
// which an interrupt may switch to another task, and a task switched away
// while holding the lock would leave the next task that traces waiting on it
// for good, with the CPU its own and time standing still.
std::mutex gTraceMutex;
std::string *gTrace;
void collectTrace(unsigned, const char *text)
{
    const int64_t upTime = osiUpTime();
    sim::HostAllocScope host; /* the lines outlive the run's heap */
    std::lock_guard<std::mutex> lock(gTraceMutex);
    if (gTrace != nullptr)
        *gTrace += std::to_string(upTime) + " " + text + "\n";
}

struct NetVmRun {
    std::string console;
    bool contextUp = false;
    bool hostConnected = false;
    int startResult = -1;
    bool lent = false;
};

// The firmware with an active context (the modem model's world), the USB
// network composition of `mode` and the USB network control; once the VM's
// driver has the network function running, the context is lent to it as
// AT+ZNETDEVCTL=1,1 does.
NetVmRun runNetVm(drvUsbWorkMode_t mode, const std::string &path, const std::string &url)
{
    NetVmRun run;
    gEnumMode = ZV_USB_ENUM_USBNET_COM;
    sim::modem::world::reset();
    sim::modem::world::install();
    sim::modem::packet::install();
    sim::RunOptions options;
    options.clock = sim::ClockMode::Paced;
    options.limitMs = 200000;
    std::string trace;
    gTrace = &trace;
    auto r = sim::runFirmware(
        [&] {
            osiTraceSetSink(collectTrace);
            run.contextUp = nettest::bringUp();
            if (!run.contextUp)
                return;
            drvUsbInit();
            drvUsbSetWorkMode(mode);
            drvUsbEnable(0);
            zorv_netdev_init();
            std::atomic<bool> done{false};
            std::thread thread;
            {
                sim::HostAllocScope scope;
                if (!sim::module::usbredir::start(path))
                    return;
                thread = std::thread([&] {
                    run.console = runVm(path, "usbvm=net usbvm.url=" + url);
                    done = true;
                });
            }
            // The VM's Linux binds the network function when its boot gets
            // there (long on a loaded host): its own time limit bounds the
            // wait, as it bounds the lease it asks for afterwards.
            while (!done && !netdevIsConnected())
                osiThreadSleep(10);
            run.hostConnected = netdevIsConnected();
            if (run.hostConnected)
                run.startResult = zv_usbnet_start(0, 1, nullptr);
            for (int i = 0; i < 10000 && !done && netdevSessionNetif() == nullptr; i += 10)
                osiThreadSleep(10);
            run.lent = netdevSessionNetif() != nullptr;
            while (!done)
                osiThreadSleep(10);
            sim::HostAllocScope scope;
            thread.join();
            sim::module::usbredir::stop();
        },
        options);
    osiTraceSetSink(nullptr);
    {
        std::lock_guard<std::mutex> lock(gTraceMutex);
        gTrace = nullptr;
    }
    if (!r.finished)
        run.console += "\n(the firmware run did not finish)";
    run.console += "\n---- the firmware's traces (up-time in ms):\n" + trace;
    sim::modem::rpc::cfw::calls() = {};
    sim::modem::rpc::setCallHook(nullptr);
    sim::modem::world::reset();
    sim::modem::packet::install();
    gEnumMode = ZV_USB_ENUM_ACM_ONLY;
    return run;
}

} // namespace

namespace {

// `got` matches `expected`, where -1 stands for any byte (string ids and
// endpoint addresses the composite device chose).
bool matches(const std::string &got, const std::vector<int> &expected)
{
    if (got.size() != expected.size())
        return false;
    for (size_t i = 0; i < got.size(); i++)
        if (expected[i] >= 0 && uint8_t(got[i]) != expected[i])
            return false;
    return true;
}

const std::vector<int> kEcmFunction = {
    8, 0x0B, 0, 2, 2, 6, 0, -1, 9, 4, 0, 0, 1, 2, 6, 0, -1, 5, 0x24, 0, 0x10, 1, 5, 0x24, 6, 0, 1,
    13, 0x24, 0x0F, -1, 0, 0, 0, 0, 0xEA, 5, 0, 0, 0, 7, 5, -1, 3, 16, 0, 32, 9, 4, 1, 0, 0, 0x0A, 0, 0, -1,
    9, 4, 1, 1, 2, 0x0A, 0, 0, -1, 7, 5, -1, 2, 0, 2, 0, 7, 5, -1, 2, 0, 2, 0};
const std::vector<int> kRndisFunction = {
    8, 0x0B, 0, 2, 0xE0, 1, 3, -1, 9, 4, 0, 0, 1, 0xE0, 1, 3, -1, 5, 0x24, 0, 0x10, 1, 5, 0x24, 1, 0, 1,
    4, 0x24, 2, 0, 5, 0x24, 6, 0, 1, 7, 5, -1, 3, 8, 0, 0x10, 9, 4, 1, 0, 2, 0x0A, 0, 0, -1,
    7, 5, -1, 2, 0, 2, 0, 7, 5, -1, 2, 0, 2, 0};

} // namespace

// The real Linux host stack on the network functions: cdc_ether (ECM, work
// mode 5) and rndis_host (RNDIS, work mode 3) bind usb0, busybox udhcpc takes
// the lease of the module's DHCP responder (the context's own address), and
// wget fetches a file from a server on the host's loopback through the
// module in pass-through, the context and the modem model; the bytes are
// compared by their SHA-256 on the VM's console.
TEST(UsbBridge, LinuxVmTakesALeaseAndFetchesThroughEcmAndRndis)
{
    struct Row {
        const char *name;
        drvUsbWorkMode_t mode;
        const char *driver;
    };
    const Row rows[] = {{"ECM", DRV_USB_ECM_AND_SERIALS, "cdc_ether"}, {"RNDIS", DRV_USB_RNDIS_AND_SERIALS, "rndis_host"}};
    const std::vector<uint8_t> bytes = nettest::pattern(300 * 1024, 0x1234);
    const std::string body(bytes.begin(), bytes.end());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = (std::filesystem::temp_directory_path() / "usbvm-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        FileServer server(body);
        ASSERT_NE(server.port(), 0);
        const std::string expected = sha256Of(body, dir);
        const std::string url = "http://10.0.2.2:" + std::to_string(server.port()) + "/file";
        NetVmRun run = runNetVm(row.mode, dir + "/usb", url);
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(run.contextUp);
        EXPECT_TRUE(run.hostConnected) << run.console;
        EXPECT_EQ(run.startResult, 0);
        EXPECT_TRUE(run.lent);
        EXPECT_NE(run.console.find(std::string("usb0 bound by ") + row.driver), std::string::npos) << run.console;
        // The descriptors as Linux read them: the device's, then the
        // configuration with the network function first.
        size_t begin = run.console.find("USBVM-DESC-BEGIN"), end = run.console.find("USBVM-DESC-END");
        ASSERT_NE(begin, std::string::npos) << run.console;
        ASSERT_NE(end, std::string::npos) << run.console;
        const std::string desc = fromHexDump(run.console.substr(begin + 16, end - begin - 16));
        const std::vector<int> &function = row.mode == DRV_USB_ECM_AND_SERIALS ? kEcmFunction : kRndisFunction;
        ASSERT_GE(desc.size(), 18u + 9u + function.size()) << run.console;
        EXPECT_TRUE(matches(desc.substr(0, 18), {18, 1, 0, 2, 0, 0, 0, 64, 0xCC, 0x2E, 0x01, 0x09, 0x18, 3, 1, 2, 3, 1}));
        EXPECT_EQ(uint8_t(desc[18 + 4]), 9) << "the network function's two interfaces and seven serial ones";
        EXPECT_TRUE(matches(desc.substr(18 + 9, function.size()), function));
        // The host gets the context's own address; the router is the .1 of its /24.
        size_t lease = run.console.find("USBVM-LEASE ");
        ASSERT_NE(lease, std::string::npos) << run.console;
        EXPECT_NE(run.console.find("router ", lease), std::string::npos) << run.console;
        EXPECT_NE(run.console.find("USBVM-FETCHED " + std::to_string(body.size()) + " " + expected),
                  std::string::npos)
            << run.console;
        EXPECT_EQ(server.served(), 1);
        EXPECT_NE(run.console.find("USBVM-PING ok"), std::string::npos) << run.console;
    }
}
