/* Parameter widths of every HCI command in OGF 1-8, one string of size
 * codes per OCF from OCF 1 upward, in the order the Core Specification
 * gives the parameters. Codes 1-4 are values written little-endian; 5 and
 * above are byte fields copied from a pointer. */
#include "hci_cmd_internal.h"

namespace bt::hci {

namespace {
#define N "" /* no parameters (or an unassigned OCF) */
const char *const kGroup1[] = {
    "\x03\x01\x01",                     /* 01 Inquiry */
    N,                                  /* 02 Inquiry Cancel */
    "\x02\x02\x03\x01\x01",             /* 03 Periodic Inquiry Mode */
    N,                                  /* 04 Exit Periodic Inquiry Mode */
    "\x06\x02\x01\x01\x02\x01",         /* 05 Create Connection */
    "\x02\x01",                         /* 06 Disconnect */
    "\x02\x02",                         /* 07 Add SCO Connection */
    "\x06",                             /* 08 Create Connection Cancel */
    "\x06\x01",                         /* 09 Accept Connection Request */
    "\x06\x01",                         /* 0A Reject Connection Request */
    "\x06\x10",                         /* 0B Link Key Request Reply */
    "\x06",                             /* 0C Link Key Request Negative Reply */
    "\x06\x01\x10",                     /* 0D PIN Code Request Reply */
    "\x06",                             /* 0E PIN Code Request Negative Reply */
    "\x02\x02",                         /* 0F Change Connection Packet Type */
    N,                                  /* 10 */
    "\x02",                             /* 11 Authentication Requested */
    N,                                  /* 12 */
    "\x02\x01",                         /* 13 Set Connection Encryption */
    N,                                  /* 14 */
    "\x02",                             /* 15 Change Connection Link Key */
    N,                                  /* 16 */
    "\x01",                             /* 17 Link Key Selection */
    N,                                  /* 18 */
    "\x06\x01\x01\x02",                 /* 19 Remote Name Request */
    "\x06",                             /* 1A Remote Name Request Cancel */
    "\x02",                             /* 1B Read Remote Supported Features */
    "\x02\x01",                         /* 1C Read Remote Extended Features */
    "\x02",                             /* 1D Read Remote Version Information */
    N,                                  /* 1E */
    "\x02",                             /* 1F Read Clock Offset */
    "\x02",                             /* 20 Read LMP Handle */
    N, N, N, N, N, N, N,                /* 21-27 */
    "\x02\x04\x04\x02\x02\x01\x02",     /* 28 Setup Synchronous Connection */
    "\x06\x04\x04\x02\x02\x01\x02",     /* 29 Accept Synchronous Connection Request */
    "\x06\x01",                         /* 2A Reject Synchronous Connection Request */
    "\x06\x01\x01\x01",                 /* 2B IO Capability Request Reply */
    "\x06",                             /* 2C User Confirmation Request Reply */
    "\x06",                             /* 2D User Confirmation Request Negative Reply */
    "\x06\x04",                         /* 2E User Passkey Request Reply */
    "\x06",                             /* 2F User Passkey Request Negative Reply */
    "\x06\x10\x10",                     /* 30 Remote OOB Data Request Reply */
    N, N,                               /* 31-32 */
    "\x06",                             /* 33 Remote OOB Data Request Negative Reply */
    "\x06\x01",                         /* 34 IO Capability Request Negative Reply */
    "\x01\x01\x01\x20",                 /* 35 Create Physical Link */
    "\x01\x01\x01\x20",                 /* 36 Accept Physical Link */
    "\x01\x01",                         /* 37 Disconnect Physical Link */
    "\x01\x10\x10",                     /* 38 Create Logical Link */
    "\x01\x10\x10",                     /* 39 Accept Logical Link */
    "\x02",                             /* 3A Disconnect Logical Link */
    "\x01\x01",                         /* 3B Logical Link Cancel */
    "\x02\x10\x10",                     /* 3C Flow Spec Modify */
};
const char *const kGroup2[] = {
    "\x02\x02\x02",                         /* 01 Hold Mode */
    N,                                      /* 02 */
    "\x02\x02\x02\x02\x02",                 /* 03 Sniff Mode */
    "\x02",                                 /* 04 Exit Sniff Mode */
    "\x02\x02\x02",                         /* 05 Park State */
    "\x02",                                 /* 06 Exit Park State */
    "\x02\x01\x01\x04\x04\x04\x04",         /* 07 QoS Setup */
    N,                                      /* 08 */
    "\x02",                                 /* 09 Role Discovery */
    N,                                      /* 0A */
    "\x06\x01",                             /* 0B Switch Role */
    "\x02",                                 /* 0C Read Link Policy Settings */
    "\x02\x02",                             /* 0D Write Link Policy Settings */
    N,                                      /* 0E Read Default Link Policy Settings */
    "\x02",                                 /* 0F Write Default Link Policy Settings */
    "\x02\x01\x01\x01\x04\x04\x04\x04",     /* 10 Flow Specification */
    "\x02\x02\x02\x02",                     /* 11 Sniff Subrating */
};
const char *const kGroup3[] = {
    "\x08",             /* 01 Set Event Mask */
    N,                  /* 02 */
    N,                  /* 03 Reset */
    N,                  /* 04 */
    "\x01\x01\x07",     /* 05 Set Event Filter (longest condition) */
    N, N,               /* 06-07 */
    "\x02",             /* 08 Flush */
    N,                  /* 09 Read PIN Type */
    "\x01",             /* 0A Write PIN Type */
    N,                  /* 0B Create New Unit Key */
    N,                  /* 0C */
    "\x06\x01",         /* 0D Read Stored Link Key */
    N, N, N,            /* 0E-10 */
    "\x01\x06\x10",     /* 11 Write Stored Link Key (one key) */
    "\x06\x01",         /* 12 Delete Stored Link Key */
    "\xf8",             /* 13 Change Local Name */
    N,                  /* 14 Read Local Name */
    N,                  /* 15 Read Connection Accept Timeout */
    "\x02",             /* 16 Write Connection Accept Timeout */
    N,                  /* 17 Read Page Timeout */
    "\x02",             /* 18 Write Page Timeout */
    N,                  /* 19 Read Scan Enable */
    "\x01",             /* 1A Write Scan Enable */
    N,                  /* 1B Read Page Scan Activity */
    "\x02\x02",         /* 1C Write Page Scan Activity */
    N,                  /* 1D Read Inquiry Scan Activity */
    "\x02\x02",         /* 1E Write Inquiry Scan Activity */
    N,                  /* 1F Read Authentication Enable */
    "\x01",             /* 20 Write Authentication Enable */
    N,                  /* 21 Read Encryption Mode */
    "\x01",             /* 22 Write Encryption Mode */
    N,                  /* 23 Read Class of Device */
    "\x03",             /* 24 Write Class of Device */
    N,                  /* 25 Read Voice Setting */
    "\x02",             /* 26 Write Voice Setting */
    "\x02",             /* 27 Read Automatic Flush Timeout */
    "\x02\x02",         /* 28 Write Automatic Flush Timeout */
    N,                  /* 29 Read Num Broadcast Retransmissions */
    "\x01",             /* 2A Write Num Broadcast Retransmissions */
    N,                  /* 2B Read Hold Mode Activity */
    "\x01",             /* 2C Write Hold Mode Activity */
    "\x02\x01",         /* 2D Read Transmit Power Level */
    N,                  /* 2E Read Synchronous Flow Control Enable */
    "\x01",             /* 2F Write Synchronous Flow Control Enable */
    N,                  /* 30 */
    "\x01",             /* 31 Set Controller To Host Flow Control */
    N,                  /* 32 */
    "\x02\x01\x02\x02", /* 33 Host Buffer Size */
    N,                  /* 34 */
    "\x01\x02\x02",     /* 35 Host Number Of Completed Packets (one handle) */
    "\x02",             /* 36 Read Link Supervision Timeout */
    "\x02\x02",         /* 37 Write Link Supervision Timeout */
    N,                  /* 38 Read Number Of Supported IAC */
    N,                  /* 39 Read Current IAC LAP */
    "\x01\x03",         /* 3A Write Current IAC LAP (built by hand) */
    N,                  /* 3B Read Page Scan Period Mode */
    "\x01",             /* 3C Write Page Scan Period Mode */
    N,                  /* 3D Read Page Scan Mode */
    "\x01",             /* 3E Write Page Scan Mode */
    "\x0a",             /* 3F Set AFH Host Channel Classification */
    N, N,               /* 40-41 */
    N,                  /* 42 Read Inquiry Scan Type */
    "\x01",             /* 43 Write Inquiry Scan Type */
    N,                  /* 44 Read Inquiry Mode */
    "\x01",             /* 45 Write Inquiry Mode */
    N,                  /* 46 Read Page Scan Type */
    "\x01",             /* 47 Write Page Scan Type */
    N,                  /* 48 Read AFH Channel Assessment Mode */
    "\x01",             /* 49 Write AFH Channel Assessment Mode */
    N, N, N, N, N, N, N, /* 4A-50 */
    N,                  /* 51 Read Extended Inquiry Response */
    "\x01\xf0",         /* 52 Write Extended Inquiry Response */
    "\x02",             /* 53 Refresh Encryption Key */
    N,                  /* 54 */
    N,                  /* 55 Read Simple Pairing Mode */
    "\x01",             /* 56 Write Simple Pairing Mode */
    N,                  /* 57 Read Local OOB Data */
    N,                  /* 58 Read Inquiry Response Transmit Power Level */
    "\x01",             /* 59 Write Inquiry Transmit Power Level */
    N,                  /* 5A Read Default Erroneous Data Reporting */
    "\x01",             /* 5B Write Default Erroneous Data Reporting */
    N, N,               /* 5C-5D */
    N,                  /* 5E */
    "\x02\x01",         /* 5F Enhanced Flush */
    "\x06\x01",         /* 60 Send Keypress Notification */
    N,                  /* 61 Read Logical Link Accept Timeout */
    "\x02",             /* 62 Write Logical Link Accept Timeout */
    "\x08",             /* 63 Set Event Mask Page 2 */
    N,                  /* 64 Read Location Data */
    "\x01\x01\x01\x02\x01", /* 65 Write Location Data */
    N,                  /* 66 Read Flow Control Mode */
    "\x01",             /* 67 Write Flow Control Mode */
    "\x02\x01",         /* 68 Read Enhanced Transmit Power Level */
    "\x02",             /* 69 Read Best Effort Flush Timeout */
    "\x02\x04",         /* 6A Write Best Effort Flush Timeout */
    "\x01\x01",         /* 6B Short Range Mode */
    N,                  /* 6C Read LE Host Support */
    "\x01\x01",         /* 6D Write LE Host Support */
};
const char *const kGroup4[] = {N, N, N, "\x01", N, N, N, N, N, N};
const char *const kGroup5[] = {
    "\x02", "\x02", "\x02", N, "\x02", "\x02", "\x02\x01", "\x02", N, "\x01\x02\x02", "\x01\x02\x02\xf8",
};
const char *const kGroup6[] = {N, "\x01", N, "\x01"};
const char *const kGroup7[] = {N};
const char *const kGroup8[] = {
    "\x08",                                     /* 01 LE Set Event Mask */
    N,                                          /* 02 LE Read Buffer Size */
    N,                                          /* 03 LE Read Local Supported Features */
    N,                                          /* 04 */
    "\x06",                                     /* 05 LE Set Random Address */
    "\x02\x02\x01\x01\x01\x06\x01\x01",         /* 06 LE Set Advertising Parameters */
    N,                                          /* 07 LE Read Advertising Channel Tx Power */
    "\x01\x1f",                                 /* 08 LE Set Advertising Data */
    "\x01\x1f",                                 /* 09 LE Set Scan Response Data */
    "\x01",                                     /* 0A LE Set Advertising Enable */
    "\x01\x02\x02\x01\x01",                     /* 0B LE Set Scan Parameters */
    "\x01\x01",                                 /* 0C LE Set Scan Enable */
    "\x02\x02\x01\x01\x06\x01\x02\x02\x02\x02\x02\x02", /* 0D LE Create Connection */
    N,                                          /* 0E LE Create Connection Cancel */
    N,                                          /* 0F LE Read White List Size */
    N,                                          /* 10 LE Clear White List */
    "\x01\x06",                                 /* 11 LE Add Device To White List */
    "\x01\x06",                                 /* 12 LE Remove Device From White List */
    "\x02\x02\x02\x02\x02\x02\x02",             /* 13 LE Connection Update */
    "\x05",                                     /* 14 LE Set Host Channel Classification */
    "\x02",                                     /* 15 LE Read Channel Map */
    "\x02",                                     /* 16 LE Read Remote Features */
    "\x10\x10",                                 /* 17 LE Encrypt */
    N,                                          /* 18 LE Rand */
    "\x02\x08\x02\x10",                         /* 19 LE Start Encryption */
    "\x02\x10",                                 /* 1A LE Long Term Key Request Reply */
    "\x02",                                     /* 1B LE Long Term Key Request Negative Reply */
    N,                                          /* 1C LE Read Supported States */
    "\x01",                                     /* 1D LE Receiver Test */
    "\x01\x01\x01",                             /* 1E LE Transmitter Test */
    N,                                          /* 1F LE Test End */
    "\x02\x02\x02\x02\x02\x02\x02",             /* 20 LE Remote Connection Parameter Request Reply */
    "\x02\x01",                                 /* 21 ... Negative Reply */
    "\x02\x02\x02",                             /* 22 LE Set Data Length */
    N,                                          /* 23 LE Read Suggested Default Data Length */
    "\x02\x02",                                 /* 24 LE Write Suggested Default Data Length */
    N,                                          /* 25 LE Read Local P-256 Public Key */
    "\x40",                                     /* 26 LE Generate DHKey */
    "\x01\x06\x10\x10",                         /* 27 LE Add Device To Resolving List */
    "\x01\x06",                                 /* 28 LE Remove Device From Resolving List */
    N,                                          /* 29 LE Clear Resolving List */
    N,                                          /* 2A LE Read Resolving List Size */
    "\x01\x06",                                 /* 2B LE Read Peer Resolvable Address */
    "\x01\x06",                                 /* 2C LE Read Local Resolvable Address */
    "\x01",                                     /* 2D LE Set Address Resolution Enable */
    "\x02",                                     /* 2E LE Set Resolvable Private Address Timeout */
    N,                                          /* 2F LE Read Maximum Data Length */
    "\x02",                                     /* 30 LE Read PHY */
    "\x01\x01\x01",                             /* 31 LE Set Default PHY */
    "\x02\x01\x01\x01\x02",                     /* 32 LE Set PHY */
    "\x01\x01\x01",                             /* 33 LE Enhanced Receiver Test */
    "\x01\x01\x01\x01",                         /* 34 LE Enhanced Transmitter Test */
    "\x01\x06",                                 /* 35 LE Set Advertising Set Random Address */
    "\x01\x02\x03\x03\x01\x01\x01\x06\x01\x01\x01\x01\x01\x01\x01", /* 36 (built by hand) */
    "\x01\x01\x01\x01\xfb",                     /* 37 LE Set Extended Advertising Data (built by hand) */
    "\x01\x01\x01\x01\xfb",                     /* 38 LE Set Extended Scan Response Data (built by hand) */
    "\x01\x01\x01\x02\x01",                     /* 39 LE Set Extended Advertising Enable (built by hand) */
    N,                                          /* 3A LE Read Maximum Advertising Data Length */
    N,                                          /* 3B LE Read Number of Supported Advertising Sets */
    "\x01",                                     /* 3C LE Remove Advertising Set */
    N,                                          /* 3D LE Clear Advertising Sets */
    "\x01\x02\x02\x02",                         /* 3E LE Set Periodic Advertising Parameters */
    "\x01\x01\x01\xfc",                         /* 3F LE Set Periodic Advertising Data (built by hand) */
    "\x01\x01",                                 /* 40 LE Set Periodic Advertising Enable */
    "\x01\x01\x01\x01\x02\x02",                 /* 41 LE Set Extended Scan Parameters (built by hand) */
    "\x01\x01\x02\x02",                         /* 42 LE Set Extended Scan Enable */
    "\x01\x01\x01\x06\x01\x02\x02\x02\x02\x02\x02\x02", /* 43 LE Extended Create Connection (one PHY) */
    "\x01\x01\x01\x06\x02\x02\x01",             /* 44 LE Periodic Advertising Create Sync */
    N,                                          /* 45 ... Create Sync Cancel */
    "\x02",                                     /* 46 LE Periodic Advertising Terminate Sync */
    "\x01\x06\x01",                             /* 47 LE Add Device To Periodic Advertiser List */
    "\x01\x06\x01",                             /* 48 LE Remove Device From Periodic Advertiser List */
    N,                                          /* 49 LE Clear Periodic Advertiser List */
    N,                                          /* 4A LE Read Periodic Advertiser List Size */
    N,                                          /* 4B LE Read Transmit Power */
    N,                                          /* 4C LE Read RF Path Compensation */
    "\x02\x02",                                 /* 4D LE Write RF Path Compensation */
    "\x01\x06\x01",                             /* 4E LE Set Privacy Mode */
};
#undef N

struct Group {
    const char *const *opcodes;
    UINT8 numOpcodes;
};

template <size_t n> constexpr Group group(const char *const (&a)[n]) { return {a, UINT8(n)}; }

constexpr Group kGroups[8] = {group(kGroup1), group(kGroup2), group(kGroup3), group(kGroup4),
                              group(kGroup5), group(kGroup6), group(kGroup7), group(kGroup8)};
static_assert(sizeof(kGroup1) / sizeof(kGroup1[0]) == 60 && sizeof(kGroup2) / sizeof(kGroup2[0]) == 17 &&
                  sizeof(kGroup3) / sizeof(kGroup3[0]) == 109 && sizeof(kGroup4) / sizeof(kGroup4[0]) == 10 &&
                  sizeof(kGroup5) / sizeof(kGroup5[0]) == 11 && sizeof(kGroup8) / sizeof(kGroup8[0]) == 78,
              "group sizes");

struct Vendor {
    UINT16 opcode;
    const char *widths;
};
const Vendor kVendor[] = {
    {0xFC1A, "\x06"},
    {0xFC34, "\x04"},
    {0xFC61, "\x02"},
    {0xFCB0, "\x02\x02"},
    {0xFCB1, "\x01\x06"},
    {0xFCB4, "\x06\x06\x01\x01"},
    {0xFCB6, "\x01\x02"},
    {0xFCBA, "\x02"},
    {0xFCBB, "\x01\x01\x02\x01\x01"},
    {0xFCBC, "\x02\x02"},
    {0xFCC0, "\x06\x02\x01\x01\x02\x01"},
    {0xFCC1, "\x01"},
    {0xFCD1, "\x01\x01\x02\x02\x01\x02\x02"},
    {0xFCD3, "\x01\x01\x02\x01\x06"},
    {0xFE20, "\x18\x18"},
    {0xFE21, "\x18"},
};
} // namespace

const char *paramCodes(UINT16 opcode)
{
    const unsigned ogf = opcode >> 10, ocf = opcode & 0x3FF;
    if (ogf == 63) {
        for (const Vendor &v : kVendor) {
            if (v.opcode == opcode)
                return v.widths;
        }
        return "";
    }
    if (ogf < 1 || ogf > 8)
        return nullptr;
    const Group &g = kGroups[ogf - 1];
    if (ocf == 0 || ocf > g.numOpcodes)
        return nullptr;
    return g.opcodes[ocf - 1];
}

} // namespace bt::hci
