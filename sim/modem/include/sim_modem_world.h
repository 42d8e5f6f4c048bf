/* The modem's world: what its network, packet-data and IMS services answer.
 *
 * install() makes the world answer the modem-service calls of the generated
 * dispatch table (sim::modem::rpc::cfw::calls()): registration status,
 * operator, signal, cells, attach state, packet-data contexts with their
 * addresses and DNS servers, the functionality level, the IMS state and the
 * SIM's PIN state.
 * Requests (calls that take a UTI) answer with events carrying that UTI.
 *
 * The scenario functions change the world the way a radio network would
 * and send the indications a real modem sends for the change. They may be
 * called from any thread (they take the chip lock); events go out through
 * the RPC channel once the modem runs.
 *
 * Faults make a named call misbehave: no answer at all, an answer event
 * that comes late, or an error code as its result. */
#ifndef SIM_MODEM_WORLD_H
#define SIM_MODEM_WORLD_H

#include <stdint.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim::modem::world {

constexpr unsigned kSims = 2;
constexpr unsigned kContexts = 8; /* cids 1..7, cid 0 unused */

/* Registration states as reported in CFW_NW_STATUS_INFO.nStatus. */
enum class Reg : uint8_t {
    NotRegistered = 0,
    Home = 1,
    Searching = 2,
    Denied = 3,
    Unknown = 4,
    Roaming = 5,
};

/* Radio access technology as nCurrRat and the stack RAT report it. */
constexpr uint8_t kRatGsm = 2;
constexpr uint8_t kRatLte = 4;

struct Operator {
    std::string plmn = "00101"; /* MCC and MNC digits */
    std::string longName = "Test Network";
    std::string shortName = "TestNet";
};

struct Cell {
    uint16_t tac = 0x1234;
    uint32_t cellId = 0x0ABCDE01;
    uint16_t pci = 101;
    uint32_t earfcn = 1650;
    int16_t rsrp = -85; /* dBm */
    int16_t rsrq = -9;  /* dB */
    int16_t rssi = -60; /* dBm */
    int16_t sinr = 15;  /* dB */
    uint8_t rat = kRatLte;
    /* The LTE band the cell reports; 0: the band of its EARFCN. */
    uint16_t band = 0;
    int16_t srxlev = 30; /* dB */
    /* A neighbour's operator (MCC and MNC digits); "": the serving one's. */
    std::string plmn;
    /* A GSM cell (rat kRatGsm): `earfcn` holds its ARFCN, `tac` its
     * location area; its BSIC and the paging multiframes its broadcast
     * announces (BS_PA_MFRMS, 2..9). */
    uint8_t bsic = 0;
    uint8_t bsPaMfrms = 2;
};
/* At most this many neighbours are measured. */
constexpr unsigned kMaxNeighbours = 9;
/* The band a cell reports (its own, else that of its EARFCN; 0: none). */
uint16_t bandOf(const Cell &cell);

struct Context {
    bool defined = false;
    /* Handed out by CFW_GetFreeCID and not yet given back by CFW_ReleaseCID:
     * no other caller gets it, and its release forgets the context. */
    bool allocated = false;
    bool active = false;
    /* An activation the network has yet to answer (a late answer): the
     * context is active only once the answer comes. */
    bool activating = false;
    uint8_t pdpType = 1; /* 1 IPv4, 2 IPv6, 3 IPv4v6 */
    uint8_t pdnType = 0; /* as set; 5 a non-IP context */
    std::string apn;
    std::string user, password; /* as the context was set */
    uint8_t authProt = 0;
    uint8_t nslpi = 0; /* the NAS signalling low-priority indication, as set */
    /* Non-zero: the network rejects the next activations with this ESM cause. */
    uint8_t rejectCause = 0;
    /* Non-zero: the network accepts only this authentication protocol (1 PAP,
     * 2 CHAP) and rejects others with cause 29. */
    uint8_t requiredAuth = 0;
    std::array<uint8_t, 4> ipv4{};
    std::array<uint8_t, 4> dns1{};
    std::array<uint8_t, 4> dns2{};
};

/* Entries of the card's preferred-operator file. */
constexpr unsigned kPreferredOperatorEntries = 8;

/* The card in a slot: its identity, codes with their remaining attempts,
 * and the elementary files the modem reads and writes (transparent files by
 * 3GPP file id; the MSISDN file also by record). */
struct SimCard {
    std::string iccid = "89860012345678901234"; /* 20 digits */
    std::string imsi = "001010123456789";
    std::string pin1 = "1234", puk1 = "12345678", pin2 = "5678", puk2 = "87654321";
    bool pinEnabled = false; /* PIN1 asked at power-on */
    uint8_t pin1Tries = 3, puk1Tries = 10, pin2Tries = 3, puk2Tries = 10;
    std::map<uint16_t, std::vector<uint8_t>> files;
    uint16_t selected = 0x3F00; /* the file an APDU SELECT chose */
    /* The subscriber's own number in record 1 of EF MSISDN (the own-number
     * phone book); "" leaves the record empty. */
    std::string msisdn = "+15550100123", msisdnName = "Own number";
    /* An eUICC's EID (32 hex digits); "" for a plain UICC without the
     * ISD-R. */
    std::string eid;
    /* The user's preferred operators with access technology: 5 bytes an
     * entry (3 of BCD PLMN, 2 of access-technology flags), 0xFF when empty. */
    std::vector<uint8_t> preferredOperators = std::vector<uint8_t>(kPreferredOperatorEntries * 5, 0xFF);
    /* The home network's names in record 1 of EF PNN (full and short, GSM
     * 7-bit, ASCII letters, digits and blanks); "" leaves the name out. */
    std::string pnnFull = "Test Home Network", pnnShort = "TestHome";
};

/* A voice call as the modem tracks it. */
struct Call {
    uint8_t idx = 0;
    std::string number;
    uint8_t direction = 0; /* 0 outgoing, 1 incoming */
    uint8_t status = 0;    /* 0 active, 1 held, 2 dialling, 3 alerting, 4 incoming, 5 waiting */
    bool emergency = false;
};

/* What the far end of an outgoing call does: answer at once, answer only
 * when the control socket says so (it rings), or be busy. */
enum class FarEnd : uint8_t { Answer, Ring, Busy };

/* A call forwarding the network keeps (by reason 0..3). */
struct Forwarding {
    bool active = false;
    std::string number;
    uint8_t cls = 11;
    uint8_t time = 0;
};

/* A short message the modem sent for the firmware. */
struct SentSms {
    std::string number;
    std::vector<uint8_t> data; /* PDU, or text for text mode */
    /* From the PDU: its destination and its text (UTF-8; a part of a
     * concatenated message is one record). */
    std::string destination;
    std::string text;
};

/* A message in the SIM's own store. */
struct StoredSms {
    bool used = false;
    uint8_t status = 0; /* the modem's status bits: 1 unread, 2 read, 4 unsent, 8 sent */
    std::vector<uint8_t> pdu;
};

struct SimWorld {
    bool present = true;
    uint8_t comm = 1; /* functionality level: CFW_COMM_MODE */
    Reg reg = Reg::Home;
    uint8_t rejectCause = 0;
    /* The application processor took the registration down (its shutdown
     * deregisters) and nothing set it since: a restarted modem registers
     * again as `regBeforeDeregister` said, as a real one does at its start. */
    bool apDeregistered = false;
    Reg regBeforeDeregister = Reg::Home;
    /* Non-zero: the network accepts only this authentication protocol (1 PAP,
     * 2 CHAP) and rejects others with cause 29. */
    uint8_t requiredAuth = 0;
    Operator op;
    Cell cell;
    /* The neighbour cells the modem measures (at most kMaxNeighbours). */
    std::vector<Cell> neighbours;
    /* Out of service because the module's band or LTE lock settings exclude
     * the serving cell; service returns when they admit it again. */
    bool lockedOut = false;
    bool attached = true;
    std::array<Context, kContexts> contexts{};
    bool volte = false;
    bool imsRegistered = false;
    /* The network's eDRX grant: in use, its eDRX value and paging time
     * window (4 bits each, as 24.008 codes them). */
    bool edrxGrant = false;
    uint8_t edrxValue = 0, edrxPtw = 0;
    /* Tracking-area updates the module asked for (CFW_NwSetNetTAU). */
    unsigned tauRequests = 0;
    uint8_t nextAddress = 2; /* host part of the next context's address */
    /* The card's PIN state as the authentication-status answer gives it
     * (20: PIN1 disabled) and the remaining attempts, one nibble each:
     * PIN1, PUK1, PIN2, PUK2 from bit 0. */
    uint8_t authStatus = 20;
    uint16_t remainTries = 0xA3A3;
    SimCard card;
    std::vector<Call> calls;
    std::vector<SentSms> sent;
    uint8_t newSmsStorage = 2; /* where incoming SMS go: 1 the module (ME), 2 the SIM */
    /* The SIM's own SMS store (its slots, 1-based towards the firmware). */
    std::vector<StoredSms> simSms;
    /* What the modem knows of the module-side store: the status bits of
     * each record in use, by its 1-based index. */
    std::map<uint16_t, uint8_t> meSms;
    unsigned smsAcks = 0;       /* new messages the firmware acknowledged */
    unsigned smsRejects = 0;    /* new messages it rejected to the network */
    uint8_t smsRejectCause = 0; /* the last rejection's cause */
    uint8_t smsServiceMode = 0; /* CFW_GetSmsSeviceMode: 1 the host confirms messages */
    /* The card was started (power-on, insertion, a slot-full notice) and
     * not switched off since (removal, a slot-empty notice). */
    bool cardPowered = false;
    /* Call barring the network keeps for the subscriber: the barred
     * facilities ("AO", "OI", "OX", "AI", "IR" as two letters) and the
     * barring password that changes them. */
    std::set<uint16_t> barred;
    std::string barringPassword = "0000";
    /* Call control: what the far end of a dialled call does, the DTMF
     * digits the module sent during calls, the forwardings and call
     * waiting the network keeps, the supplementary-service requests it
     * refuses (by call name, with the network's error code), the SIM's
     * accumulated call meter. */
    FarEnd farEnd = FarEnd::Answer;
    std::string dtmf;
    std::array<Forwarding, 4> forwarding{};
    bool callWaiting = true;
    std::map<std::string, uint32_t> ssRefusals;
    uint32_t acm = 0;
    /* Supplementary-service requests as received, one line each
     * ("<call> <arguments>"), for the control socket to show. */
    std::vector<std::string> ssLog;
};

/* Authentication states of CFW_SimGetAuthenticationStatus. */
constexpr uint8_t kAuthPin1Ready = 1;
constexpr uint8_t kAuthSimPin = 2;
constexpr uint8_t kAuthSimPuk = 3;
constexpr uint8_t kAuthPin1Disabled = 20;
constexpr uint8_t kAuthPin1Blocked = 18; /* PIN and PUK used up */
/* Storage of a new SMS. */
constexpr uint8_t kSmsStorageMe = 1;
constexpr uint8_t kSmsStorageSim = 2;
/* Records of the module-side store per SIM (the firmware's default). */
constexpr uint16_t kMeSmsSlotsPerSim = 100;

/* ---- life cycle ---- */

/* The default world: SIM 0 at home on the test network, attached, no
 * context active; SIM 1 absent. Clears every fault. */
void reset();
/* Fills the handlers of the generated dispatch table (again after a test
 * cleared them). */
void install();

/* A copy of one SIM's world. */
SimWorld snapshot(unsigned sim);

/* ---- scenario ---- */

/* Registration changes; sends EV_CFW_NW_REG_STATUS_IND. Losing the network
 * (NotRegistered, Searching, Denied) also drops the attach and every
 * active context (EV_CFW_GPRS_CXT_DEACTIVE_IND per cid). */
void setRegistration(unsigned sim, Reg reg, uint8_t rejectCause = 0);
void loseNetwork(unsigned sim);
/* The registration the application processor's deregistration took down,
 * and its return when the modem starts again. */
void noteApDeregistered(unsigned sim, Reg before);
void registerAfterRestart();
/* Moves to another operator (roaming when its PLMN differs from home). */
void setOperator(unsigned sim, const Operator &op);
/* A new serving cell: EV_CFW_NW_REG_STATUS_IND and
 * EV_CFW_NW_SIGNAL_QUALITY_IND. */
void changeCell(unsigned sim, const Cell &cell);
/* The neighbour cells the modem measures from now on (cut to
 * kMaxNeighbours). */
void setNeighbours(unsigned sim, const std::vector<Cell> &cells);
/* The serving cell reports this LTE band (0: the band of its EARFCN);
 * service follows the module's band settings. */
void setCellBand(unsigned sim, uint16_t band);
/* The network rejects the registration with this EMM cause: denied, the
 * packet domain detached (EV_CFW_GPRS_STATUS_IND), the cause in the status. */
void rejectRegistration(unsigned sim, uint8_t cause);
/* Whether the module's band and lock settings admit the cell, and service
 * following them: a serving cell they exclude loses service until they
 * admit it again. */
bool cellAdmitted(unsigned sim, const Cell &cell);
/* The network rejects the attach with an EMM cause and the ESM cause of its
 * PDN connectivity reject: as rejectRegistration, then the failed-procedure
 * report (EV_CFW_NW_EMM_FAILED_PROCEDURE_IND) with both causes. */
void rejectAttach(unsigned sim, uint8_t emmCause, uint8_t esmCause);
/* The network's eDRX answer (EV_CFW_GPRS_EDRX_IND): use 1 grants eDRX with
 * the value and paging time window (0..15 each), 0 refuses it, 255 leaves
 * it without a value. False for other values or an unknown SIM. */
bool grantEdrx(unsigned sim, int use, uint8_t edrx, uint8_t ptw);
/* An engineering event report about the serving cell (EV_CFW_ENG_EVENT_RPT
 * 5078, its _V2 5083, _REDIRECT 5089, _GSMTOLTE 5090, _V3 5091; 5080 the
 * GSM random-access result) with the result, the cell's area and id given
 * or not. False for another id or an unknown SIM. */
bool engineeringEvent(unsigned sim, uint32_t eventId, uint8_t result, bool cellKnown);
void reconsiderService(unsigned sim);

/* The network's time and zone (NITZ): EV_CFW_NW_NETWORKINFO_IND with the
 * UTC time `utc` (seconds since 1970), the zone in quarter hours (-96..96)
 * and, when `dst` is 0..2, the daylight-saving adjustment. */
void sendNitz(unsigned sim, int64_t utc, int zone, int dst);
/* New signal figures only: EV_CFW_NW_SIGNAL_QUALITY_IND. */
void setSignal(unsigned sim, int16_t rsrp, int16_t rsrq, int16_t rssi, int16_t sinr);
/* The network detaches: every context goes down, then
 * EV_CFW_GPRS_STATUS_IND reports the detach (top byte of param1 set). */
void networkDetach(unsigned sim);
/* The network takes one context down. */
void deactivateContext(unsigned sim, uint8_t cid);
/* Activations of (sim, cid) fail with ESM cause `cause` (0: accepted again). */
void rejectActivation(unsigned sim, uint8_t cid, uint8_t cause);
/* Activations of (sim, cid) need authentication protocol `prot` (0: any). */
void requireAuthentication(unsigned sim, uint8_t cid, uint8_t prot);
void setImsRegistered(unsigned sim, bool registered);
void setSimPresent(unsigned sim, bool present);
/* The card's PIN state and remaining attempts (see SimWorld). */
void setSimAuth(unsigned sim, uint8_t authStatus, uint16_t remainTries);

/* ---- the emulated card of the application processor (virtual SIM) ---- */

struct VirtualCard {
    bool active = false; /* the modem works with it instead of the slot's card */
    uint16_t mode = 0;   /* the card mode the application processor gave (0x11, 0x21) */
    std::vector<uint8_t> atr;
    std::string imsi;
    unsigned apdus = 0;    /* exchanges answered with a good status word */
    unsigned removals = 0; /* times the card went away */
    SimCard physical;      /* the slot's card, kept while the emulated one is used */
};
VirtualCard virtualCard(unsigned sim);

/* ---- scenario: the SIM toolkit (the card's proactive commands) ---- */

/* One proactive command of the card's script, with the data the modem's
 * toolkit calls give for it (what a command does not use stays unset). */
struct StkCommand {
    uint8_t type = 0; /* ETSI TS 102 223: 0x21 DISPLAY TEXT, 0x40 OPEN CHANNEL, ... */
    uint8_t qualifier = 0;
    std::string text;   /* DISPLAY TEXT, GET INPUT, idle text, PLAY TONE */
    uint8_t dcs = 0x04; /* its coding scheme */
    std::vector<std::string> items; /* SET UP MENU, SELECT ITEM */
    std::vector<uint8_t> bytes;     /* SEND SHORT MESSAGE TPDU, SEND DATA data, REFRESH files, event list */
    std::vector<uint8_t> address;   /* SMS service centre (BCD), channel destination (4 or 16 bytes) */
    uint8_t addressType = 0x91;     /* its type of number, or 0x21 IPv4 / 0x57 IPv6 */
    uint8_t timerId = 0, hours = 0, minutes = 0, seconds = 0;
    uint8_t unit = 1, interval = 0; /* POLL INTERVAL */
    /* OPEN CHANNEL: buffer, bearer (2 packet, 3 default, 11 E-UTRAN),
     * transport (1 UDP, 2 TCP), port, APN, user, password. */
    uint16_t bufferSize = 0;
    uint8_t bearer = 3, transport = 2;
    uint16_t port = 0;
    std::string apn, user, password;
    uint8_t channelId = 1; /* CLOSE, RECEIVE, SEND */
    uint8_t length = 0;    /* RECEIVE DATA: bytes asked for */
    /* Non-zero: the modem could not handle the command itself and reports
     * it with this general result (the indication's type 0xF0). */
    uint8_t modemResult = 0;
    /* Non-empty: the bytes CFW_SatGetRawData gives instead of the command's
     * own header (a malformed command, for instance). */
    std::vector<uint8_t> raw;
};

/* What the card got: a terminal response (tag = the command type) or an
 * envelope (0xD6 event download, 0xD7 timer expiration). */
struct StkResponse {
    uint8_t tag = 0;
    uint8_t result = 0;
    uint8_t item = 0;
    std::vector<uint8_t> data;
    bool expected = true; /* a terminal response to the command outstanding */
};

struct StkCard {
    std::vector<StkCommand> queue; /* not yet sent */
    bool busy = false;             /* `current` waits for its terminal response */
    StkCommand current;
    uint32_t eventList = 0; /* what SET UP EVENT LIST made the modem keep */
    std::vector<StkResponse> responses;
    std::vector<uint8_t> received; /* the data of every RECEIVE DATA answer, in order */
    unsigned dataAvailable = 0;    /* event downloads: data available (9) */
    unsigned channelStatus = 0;    /* event downloads: channel status (10) */
    unsigned busyEnvelopes = 0;    /* envelopes still to answer "card busy" (0x93) */
};

/* Queues a proactive command; the card sends it when nothing is
 * outstanding (false for no such SIM or a card that is not there). */
bool stkCommand(unsigned sim, const StkCommand &cmd);
/* Drops the outstanding command and the queue (a person would have
 * answered the card); the responses stay. */
void stkAbandon(unsigned sim);
/* Forgets everything the card got. */
void stkClearLog(unsigned sim);
/* The next n envelopes are answered "card busy". */
void stkBusyEnvelopes(unsigned sim, unsigned n);
StkCard stkSnapshot(unsigned sim);

/* ---- scenario: SIM, SMS and calls (one function per control command) ---- */

/* The card's start-up, EV_CFW_INIT_IND with the phase as the event's type:
 * no SIM (1); SIM (2) with par1 0x20 ready, 0x08 PIN or 0x04 PUK needed (no
 * flag for a card the SIM lock refuses); a ready card then goes through the
 * toolkit (4), the card's kind (8: par1 0x800, 0x1000 when another card
 * than the last one), the SMS store (16: par2 its slots) and the phone book
 * (32), followed by EV_CFW_SRV_STATUS_IND type 0x10. A PIN or PUK entered
 * goes on from SIM ready.
 *
 * The card leaves the slot: registration and contexts drop, and the no-SIM
 * phase is reported. */
bool simRemoved(unsigned sim);
/* A card is inserted (the slot's card as it was, or `card`): its PIN state
 * follows pinEnabled, it starts as above and a ready card registers at
 * home. */
bool simInserted(unsigned sim);
bool simInserted(unsigned sim, const SimCard &card);
/* Dual-SIM single-standby: two card slots share the modem's SIM 0, which
 * shows the card of the slot in use (CFW_CfgGetSimSwitch; slot 0 at reset).
 * CFW_SwitchDualSimSlot puts the other slot's card behind SIM 0 without
 * starting it (the firmware's slot-full notice does). This sets the card
 * of the slot not in use, or empties that slot (`full` false, the reset
 * state). */
bool setOtherSlotCard(bool full, const SimCard &card = SimCard{});
uint8_t simSlotInUse();
/* PIN state of the card: "ready" (PIN enabled and entered), "pin" (PIN
 * needed), "puk" (PIN blocked, PUK needed), "disabled" (no PIN asked).
 * False for an unknown state or SIM. */
bool setPinState(unsigned sim, const std::string &state);
/* The card's PIN state as the control socket sets it: kAuthPin1Ready,
 * kAuthPin1Disabled, kAuthSimPin, kAuthSimPuk or kAuthPin1Blocked with the
 * PIN1 and PUK1 attempts left. The card itself takes the state (its PIN
 * lock, its attempts), starts over in it and registers only when it needs
 * no code; a card waiting for a code loses its service. False for an
 * unknown state or SIM, or attempts the state cannot have (a PIN asked with
 * none left, a PUK asked with none left). */
bool setCardAuth(unsigned sim, uint8_t authStatus, uint8_t pinTries, uint8_t pukTries);
/* The application processor's SIM-detect notice: a full slot restarts its
 * card (its start-up as above, no SIM for an empty slot); an empty one
 * switches the card off, reported as phase 130. False for no such SIM. */
bool simDetectNotice(unsigned sim, bool slotFull);
/* An SMS arrives from `sender`: a PDU (hex digits) when pdu is true, else
 * text in the GSM 7-bit alphabet. With ME storage the modem first stores it
 * in the module-side store (CFW_MeWriteMessageV2); then EV_CFW_NEW_SMS_IND.
 * False for a bad sender, text or PDU, or a SIM without service. */
bool incomingSms(unsigned sim, const std::string &sender, const std::string &textOrPdu, bool pdu = false);
/* Whether the firmware must confirm new messages (the modem's SMS service
 * mode 1) or not (0). */
void setSmsServiceMode(unsigned sim, uint8_t mode);
/* A voice call rings from `number`: EV_CFW_CC_SPEECH_CALL_IND. False when
 * the number is not a dial string or the SIM has no service. */
bool incomingCall(unsigned sim, const std::string &number);
/* The far end hangs up every call: EV_CFW_CC_RELEASE_CALL_IND. */
void remoteHangUp(unsigned sim);
/* The far end of a ringing outgoing call answers: false when none rings. */
bool remoteAnswer(unsigned sim);
void setFarEnd(unsigned sim, FarEnd farEnd);
/* The network sends a USSD text (GSM 7-bit, at most 182 characters) with
 * its option (0 no action, 1 action needed, 2 ended):
 * EV_CFW_SS_USSD_IND. False when refused (no service, bad text). */
bool networkUssd(unsigned sim, uint8_t option, const std::string &text);
/* The network refuses the supplementary-service request `call` (a modem
 * call name such as CFW_SsSetCallForwarding) with `error` (0: accepts it
 * again). */
void refuseSs(unsigned sim, const std::string &call, uint32_t error);
void setAcm(unsigned sim, uint32_t acm);
/* Forgets the DTMF digits and the supplementary-service requests seen. */
void clearCallLog(unsigned sim);

/* ---- the DSP: the audio calls ---- */

/* What the audio calls left in the DSP. */
struct AudioState {
    bool voiceStarted = false; /* DM_StartAudioEx .. DM_StopAudioEx */
    bool streamPlaying = false;
    bool recording = false;
    bool musicPlaying = false;
    bool tonePlaying = false;
    bool dtmfCapture = false; /* hal_zspVoiceDtmfStart .. Stop */
    uint8_t toneType = 0, toneAttenuation = 0;
    uint16_t toneDurationMs = 0;
    uint32_t toneVolume = 0;
    uint32_t itf = 0;           /* the interface of the last stream, setup or voice configuration */
    uint32_t sampleRate = 8000; /* the voice coder's rate */
    uint32_t calls = 0;         /* audio calls served */
    uint32_t lastStreamLength = 0, lastStreamRate = 0, lastSpkLevel = 0;
};
AudioState audioSnapshot();
/* The network changed the voice coder: a wide-band one runs at 16 kHz. The
 * modem calls AUD_VoiceCoderChangeInd on the application processor. */
void voiceCoderChange(bool wideBand);
/* The loudspeaker: PCM a local play takes from the input ring of
 * "audio_sm" is written, in virtual time, to this WAV file (default
 * "run/speaker.wav", rewritten at every play start). */
void setSpeakerPath(const std::string &path);
/* The microphone: a 16-bit PCM WAV file (its first channel, at the
 * record's rate) feeds a microphone record; silence without one. Default
 * "run/mic.wav"; read at every record start. */
void setMicPath(const std::string &path);
/* The call's far end: the downlink voice is read from this WAV file at
 * every call-audio start (default "run/downlink.wav"; silence without one)
 * and the uplink (the microphone during a call) written to the other
 * (default "run/uplink.wav"). */
void setDownlinkPath(const std::string &path);
void setUplinkPath(const std::string &path);
/* The far end keys DTMF digits (0-9, A-D, '#', '*') into the downlink,
 * each for toneMs followed by gapMs of silence. */
void sendDownlinkDtmf(const std::string &digits, uint32_t toneMs = 100, uint32_t gapMs = 100);
struct PcmStats {
    uint64_t speakerBytes = 0;    /* written to the loudspeaker file */
    uint64_t speakerUnderruns = 0; /* periods the ring ran short between the stream's first data and its end */
    uint64_t micBytes = 0;        /* put in the ring by microphone records */
    uint64_t micOverruns = 0;     /* periods the ring had no room */
    uint64_t uplinkBytes = 0;     /* written to the uplink file during calls */
};
PcmStats pcmStats();

/* ---- the modem's calls into this processor ---- */

/* What the application processor answered at the modem's start, and to the
 * settings the stack asks for when it needs them (~0u: not answered). */
struct ApFacts {
    bool asked = false;         /* askApplicationProcessor ran */
    unsigned answers = 0;       /* calls answered so far */
    uint32_t smsStoreInit = ~0u; /* SMS_DM_Init_V2's result */
    std::array<std::string, kSims> imeisv; /* "" when unreadable */
    unsigned defaultApns = 0;   /* rows of the default-APN table */
    uint32_t softSim = ~0u;     /* CFW_GetSSimFileInfoFromAP's result (1: none) */
    uint32_t lockStatus = 0;    /* SIM_lock_status */
    std::vector<std::string> lockedNetworks; /* "MCCMNC" of the network locks */
    uint32_t detectMbs = ~0u;   /* CFW_GetDetectMBS: broadcast detection on (1) or off */
    uint32_t bcchLock = ~0u;    /* CFW_NwGetLockBCCHCtoA: the BCCH lock mode */
    uint32_t useIsim = ~0u;     /* CFW_NwIsUseISIM for the last PLMN asked: 1 use the ISIM */
    std::string isimPlmn;       /* that PLMN */
    unsigned settingAnswers = 0; /* answers to askNetworkSettings so far */
};
/* The modem's start-up questions to this processor, as its stack asks them
 * once the firmware serves RPC: the SMS store's start, each slot's IMEISV,
 * the default APNs, the soft-SIM data and the SIM lock. The answers arrive
 * on the modem thread; the lock then applies to the cards: a card whose
 * network is not in a network lock (or every card, when the lock admits
 * none) is refused with the network-PIN state and does not register.
 * False when the modem is not running. */
bool askApplicationProcessor();
/* The settings the stack asks for while it registers: broadcast (MBS)
 * detection, the BCCH lock and whether to use the ISIM on the SIM's
 * current operator. The answers arrive on the modem thread and land in
 * ApFacts (settingAnswers counts them, three a round). False when the
 * modem is not running or the SIM is unknown. */
bool askNetworkSettings(unsigned sim);
ApFacts apFacts();
/* Authentication state of a card refused by the SIM lock. */
constexpr uint8_t kAuthNetworkPin = 9;

/* ---- maintenance: NV, RF calibration, radio test ---- */

/* A value the modem keeps by name (per SIM; kSims: the global ones), such
 * as "tracePort", "nvUpdateFlag" or "gsmTx"; `fallback` when never set. */
uint32_t maintValue(unsigned sim, const std::string &name, uint32_t fallback = 0);
/* The modem's NV data block `type` of a SIM (8 blocks of 1024 bytes). */
std::vector<uint8_t> nvBlock(unsigned sim, unsigned type);
/* The RF calibration the modem keeps: GSM and LTE halves as last saved by
 * hal_WriteGsmCalib / hal_WriteLteCalib, and its calibration bit masks. */
std::vector<uint8_t> rfCalibration(bool lte);
void setCalibInfo(uint32_t gsmMask, uint32_t lteMask);
/* Puts the saved calibration into the calibration area of the modem's RAM,
 * as the modem does at its start (the chip's RAM must be mapped). */
void loadRfCalibration();
/* The modem's own files in `folder` ("" for none, the default): its NV
 * blocks ("modem-nv.bin", written by CFW_EmodSaveNvData) and its RF
 * calibration ("modem-rfcalib.bin", written by the calibration saves), read
 * now when present. Each is replaced whole (written aside, then renamed), so
 * a run stopped during a save keeps the old or the new file. */
void setMaintenanceFolder(const std::string &folder);

/* ---- faults ---- */

enum class FaultKind {
    None,
    NoAnswer,   /* the call is never answered */
    LateAnswer, /* a request's answer event comes delayMs later (a context
                 * activation takes effect only then) */
    Error,      /* the call returns errorCode (requests: refused at once) */
};
struct Fault {
    FaultKind kind = FaultKind::None;
    uint32_t errorCode = 0;
    uint64_t delayMs = 0;
};
/* Applies to every later call of that name until cleared (kind None). */
void setFault(const std::string &callName, const Fault &fault);
void clearFaults();

} // namespace sim::modem::world

#endif
