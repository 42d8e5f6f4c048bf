/* The USB host's side of the network tests: enumerating the ECM composition
 * and the Ethernet frames a host sends (DHCP discover, a UDP datagram). For
 * test code on a firmware thread, on the virtual clock. */
#ifndef USBNET_TEST_USB_HOST_FRAMES_H
#define USBNET_TEST_USB_HOST_FRAMES_H

#include <initializer_list>
#include <string>

#include "osi_api.h"
#include "sim_harness.h"
#include "sim_usb.h"
#include "sim_usb_host.h"

namespace usbnettest {

inline std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s.push_back(char(b));
    return s;
}

/* The host's MAC (the module's built-in one for the blank chip id) and the
 * device's. */
inline const std::string kHostMac = bytes({0x02, 0x4B, 0xB3, 0xB9, 0xEB, 0xE5});
inline const std::string kDevMac = bytes({0xfa, 0x32, 0x47, 0x15, 0xe1, 0x88});

/* Enumerates the ECM composition and selects the data interface's
 * alternate 1; the bulk endpoints (IN number, OUT address). */
inline bool plugHost(unsigned *in, uint8_t *out)
{
    using sim::usb::control;
    using sim::usb::setupPacket;
    sim::HostAllocScope host;
    for (int i = 0; i < 100 && !sim::usb::attached(); i++)
        osiThreadSleep(1);
    sim::usb::busReset(sim::usb::Speed::High);
    osiThreadSleep(10);
    control(setupPacket(0x00, 5, 5, 0, 0));
    std::string cfg = control(setupPacket(0x80, 6, 0x0200, 0, 512)).data;
    control(setupPacket(0x00, 9, 1, 0, 0));
    if (cfg.size() < 9 + 79)
        return false;
    *in = uint8_t(cfg[9 + 67]) & 15;
    *out = uint8_t(cfg[9 + 74]);
    return control(setupPacket(0x01, 11, 1, 1, 0)).done;
}

/* The Internet checksum of `n` bytes of `s` from `from`, on top of `sum`. */
inline uint16_t checksum(const std::string &s, size_t from, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(uint8_t(s[from + i]) << 8 | uint8_t(s[from + i + 1]));
    if (n & 1)
        sum += uint32_t(uint8_t(s[from + n - 1]) << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

/* A UDP datagram from the host's address to the loopback server (10.0.2.2)
 * or to `to`, with its UDP checksum (the translator drops UDP without one). */
inline std::string udpFrame(const std::string &from, uint16_t port, const std::string &payload,
                            const std::string &to = bytes({10, 0, 2, 2}))
{
    std::string ip = bytes({0x45, 0, 0, 0, 0, 1, 0, 0, 64, 17, 0, 0}) + from + to;
    size_t total = 20 + 8 + payload.size();
    ip[2] = char(total >> 8);
    ip[3] = char(total);
    uint16_t c = checksum(ip, 0, 20);
    ip[10] = char(c >> 8);
    ip[11] = char(c);
    std::string udp = bytes({0x15, 0xb3, port >> 8, port & 0xff, 0, int(8 + payload.size()), 0, 0}) + payload;
    const std::string pseudo = from + to + bytes({0, 17, 0, int(udp.size())}) + udp;
    c = checksum(pseudo, 0, pseudo.size());
    udp[6] = char(c >> 8);
    udp[7] = char(c);
    return kDevMac + kHostMac + bytes({8, 0}) + ip + udp;
}

/* A DHCP discover from the host's MAC. */
inline std::string dhcpDiscover()
{
    std::string ip(20, 0);
    ip[0] = 0x45;
    ip[9] = 17;
    std::string bootp(236, 0);
    bootp[0] = 1;
    bootp[1] = 1;
    bootp[2] = 6;
    bootp.replace(28, 6, kHostMac);
    return std::string(6, '\xff') + kHostMac + bytes({8, 0}) + ip + bytes({0, 68, 0, 67, 0, 0, 0, 0}) + bootp +
           bytes({0x63, 0x82, 0x53, 0x63, 53, 1, 1, 255}) + std::string(40, '\0');
}

} // namespace usbnettest

#endif
