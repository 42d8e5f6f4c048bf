/* Network registration and cell records exchanged with the modem's services
 * (wire layouts). */
#ifndef CFW_RECORDS_NW_H
#define CFW_RECORDS_NW_H

#include "cfw_types.h"

/* Fixes the byte image of registration state, signal quality, serving and neighbour cells, scan
   answers and failure reports. Small cell records are nested in larger ones, so one changed member
   shifts whatever follows it in each enclosing record; the size and offset lines show how far.
   Several records come in two forms, the second named V2, and a reader has to use the form that
   matches the message it got. Counts stand beside fixed arrays, and the array bound, not the
   count, sets the record's size. */
OSI_EXTERN_C_BEGIN

/* Registration state of one SIM's network side. */
typedef struct {
    uint8_t nStatus;
    uint8_t nCause;
    uint8_t PsType;
    uint8_t nCsStatusChange;
    uint8_t nAreaCode[5];
    uint8_t nCurrRat;
    uint8_t access;
    /* Four single bytes rather than one 32-bit member. They start at the odd offset 11, and a
       uint32_t would be pushed to 12 and move all that follows. Copy or combine the bytes instead
       of casting their address. */
    uint8_t nCellId[4];
    uint8_t cause_type;
    uint8_t reject_cause;
    uint8_t activeTime;
    uint8_t periodicTau;
    uint8_t nwSupportedCiot;
    uint8_t edrxEnable;
    uint8_t edrxPtw;
    uint8_t edrxValue;
    uint8_t ConnMode;
    uint16_t phyCellId;
    /* Starts at 28, not 26: two unnamed bytes follow phyCellId to align it. */
    uint32_t frequency;
    uint16_t bsic;
    uint16_t gsmFreq;
    uint8_t StatusCause;
    uint8_t cellTypeId;
    uint8_t csgTypeInd;
    /* Must not exceed 48, the size of hnbName, which keeps its full length in the record whatever
       this says. */
    uint8_t hnbNameLength;
    uint32_t csgId;
    uint8_t hnbName[48];
    uint8_t nIMSVoPS;
    uint8_t nImsPCSCFStatus;
    uint8_t EMCBS;
} CFW_NW_STATUS_INFO;

typedef struct {
    uint8_t nLocalTimeZoneLen;
    uint8_t nLocalTimeZone;
    uint8_t nUniversalTimeZoneLen;
    uint8_t nUniversalTimeZone[7];
    uint8_t nDaylightSavingTimeLen;
    uint8_t nDaylightSavingTime;
    uint8_t nNwkFullNameLen;
    uint8_t nNwkShortNameLen;
    /* One array serves both names, whose two lengths stand just before it. The lengths are single
       bytes and can add up to 510, so check their sum against 247 before copying. */
    uint8_t nNwkNames[247];
} CFW_NW_NETWORK_INFO;

typedef struct {
    uint8_t nRssi;
    uint8_t nRxQual;
    int8_t iRsrp;
    int8_t iRsrq;
    int16_t nRssidBm;
    /* One unnamed byte follows, since the 16-bit nRssidBm makes the record's size even: 8, not 7. */
    int8_t Sinr;
} CFW_NW_QUAL_INFO;

typedef struct {
    uint8_t Plmn[3];
    /* At most 33, the number of ArfcnL entries. Unused entries still travel, so the record is 70
       bytes even when this is 0. */
    uint8_t nCount;
    uint16_t ArfcnL[33];
} CFW_StoredPlmnList;

typedef struct {
    uint8_t prePlmnNum;
    uint8_t prePlmnList[30];
} CFW_PREFER_PLMN_LIST;

typedef struct {
    uint8_t mode;
    uint8_t rplmn[6];
    /* Tells how much of the six-byte rplmn counts; it comes after the array, at offset 7. */
    uint8_t rplmnLen;
    uint8_t rat;
} CFW_RPLMN_INFO;

typedef struct {
    uint8_t plmn[9];
} CFW_NV_PLMN;

typedef struct {
    bool nServingCell;
    bool nNeighborCell;
    uint8_t nCurrentNetMode;
    /* Aligned to offset 4, which leaves one unnamed byte after nCurrentNetMode. */
    uint16_t nCurrentUti;
    uint8_t pad[2];
} CFW_TSM_FUNCTION_SELECT;

/* The GSM serving cell as the engineering mode reports it. */
#define CFW_TSM_CURR_CELL_MEMBERS \
    uint16_t nTSM_Arfcn;          \
    uint8_t nTSM_Rla;             \
    uint8_t nTSM_LAI[5];          \
    uint8_t nTSM_RAC;             \
    uint8_t nTSM_CellID[4];       \
    uint8_t nTSM_Bsic;            \
    bool nTSM_BCCHDec;            \
    uint8_t nTSM_NetMode;         \
    uint8_t nTSM_AvRxLevel;       \
    uint8_t nTSM_MaxTxPWR;        \
    int8_t nTSM_C1Value;          \
    uint8_t nTSM_BER;             \
    uint8_t nTSM_TimeADV;         \
    uint8_t nTSM_CCCHconf;        \
    uint8_t nTSM_BsPaMfrms;       \
    uint8_t nTSM_RxQualFull;      \
    uint8_t nTSM_RxQualSub;       \
    int16_t nTSM_C2;              \
    uint8_t nTSM_CurrBand;        \
    uint8_t nTSM_CurrChanType;    \
    uint32_t nTSM_CurrChanMode;   \
    uint8_t nTSM_MaxRetrans;      \
    uint8_t nTSM_BsAgBlkRes;      \
    uint8_t nTSM_AC[2];           \
    uint8_t nTSM_RxLevAccMin;     \
    bool bTSM_EC;                 \
    bool bTSM_SI7_8;              \
    bool bTSM_ATT;                \
    uint8_t nTSM_RxDbm;           \
    uint8_t nTSM_TxDbm;           \
    uint8_t nTSM_Maio;            \
    uint8_t nTSM_Hsn;             \
    uint8_t nTSM_RxLevSub;        \
    uint8_t nTSM_RxLevFull;       \
    uint8_t nTSM_RxLev;           \
    uint8_t nTSM_Dtx_used;        \
    uint8_t pad[3];

/* The shared members end at 55, and the 32-bit nTSM_CurrChanMode rounds the record up to 56. That
   last unnamed byte is the one the V2 form puts to use. */
typedef struct {
    CFW_TSM_CURR_CELL_MEMBERS
} CFW_TSM_CURR_CELL_INFO;

typedef struct {
    /* The members match the first form offset for offset, and nTSM_ts takes the spare byte at 55.
       Both forms are thus 56 bytes long, so a length check cannot tell them apart. */
    CFW_TSM_CURR_CELL_MEMBERS
    uint8_t nTSM_ts;
} CFW_TSM_CURR_CELL_INFO_V2;

/* Shared by both neighbour records so that their first 22 bytes agree. The five bytes of nTSM_LAI
   end at 15, so one unnamed byte comes before nTSM_C2 at 16. A member added here changes both
   records and the two lists built from them. */
#define CFW_TSM_NEIGHBOR_CELL_MEMBERS \
    uint16_t nTSM_Arfcn;              \
    uint8_t nTSM_CellID[2];           \
    uint8_t nTSM_AvRxLevel;           \
    uint8_t nTSM_Bsic;                \
    bool nTSM_BCCHDec;                \
    uint8_t nTSM_MaxTxPWR;            \
    uint8_t nTSM_RxLevAM;             \
    int8_t nTSM_C1Value;              \
    uint8_t nTSM_LAI[5];              \
    int16_t nTSM_C2;                  \
    int16_t nTSM_C31;                 \
    int16_t nTSM_C32;

typedef struct {
    CFW_TSM_NEIGHBOR_CELL_MEMBERS
} CFW_TSM_NEIGHBOR_CELL_INFO;

typedef struct {
    /* The shared part ends at 22, but nTSM_EArfcn is 32 bits wide and starts at 24. It also raises
       the record's alignment to four, so the size is 36 although the last member ends at 34. */
    CFW_TSM_NEIGHBOR_CELL_MEMBERS
    uint32_t nTSM_EArfcn;
    int16_t nTSM_CellIdentity;
    int16_t nTSM_RSRP;
    int16_t nTSM_RSRQ;
} CFW_TSM_NEIGHBOR_CELL_INFO_V2;

typedef struct {
    /* At most 10 entries can follow. The entries start at 2 because they are aligned to two bytes:
       entry 3 is at 2 + 3 * 22 = 68. */
    uint8_t nTSM_NebCellNUM;
    CFW_TSM_NEIGHBOR_CELL_INFO nTSM_NebCell[10];
    uint8_t pad[3];
} CFW_TSM_ALL_NEBCELL_INFO;

typedef struct {
    uint8_t nTSM_NebCellNUM;
    uint8_t LTEAdjCellNb;
    /* Entries are aligned to four here, so they start at 4 and entry 3 is at 4 + 3 * 36 = 112.
       Neither of the counts above may lead a reader past the twentieth entry. */
    CFW_TSM_NEIGHBOR_CELL_INFO_V2 nTSM_NebCell[20];
    uint8_t pad[3];
} CFW_TSM_ALL_NEBCELL_INFO_V2;

typedef struct {
    uint32_t vamos;
    uint32_t diversityGsm;
    uint8_t Plmn[3];
    bool Roaming;
    uint8_t CellId[2];
    uint16_t Arfcn;
    uint8_t Bsic;
    uint8_t Rla;
    /* Ends at 23; one unnamed byte brings the record to 24, which is why the LTE part of
       CFW_NET_INFO_T starts there. */
    uint8_t Lai[5];
} cfw_ueCapGsm_t;

/* Shared by both serving-cell records. The leading byte members add up to 20, so bandInfo needs no
   gap, but two unnamed bytes each precede dlEarfcn, ulMcs and enodeBID. The order of members
   matters: moving a 16-bit one changes these gaps. */
#define CFW_LTE_SCELL_MEMBERS \
    uint8_t plmn[3];          \
    uint8_t imsi[16];         \
    uint8_t roamingFlag;      \
    uint16_t bandInfo;        \
    uint32_t dlEarfcn;        \
    uint16_t pcid;            \
    int16_t rsrp;             \
    int16_t rsrq;             \
    int16_t Srxlev;           \
    uint16_t tsMode;          \
    uint16_t bandwidth;       \
    uint16_t SA;              \
    uint16_t SSP;             \
    uint16_t SINR;            \
    uint32_t ulMcs;           \
    uint32_t dlMcs;           \
    uint8_t ulBler;           \
    uint8_t dlBler;           \
    uint32_t enodeBID;        \
    uint16_t cellId;          \
    uint16_t tac;             \
    uint16_t netMode;         \
    int16_t rxPower;          \
    int16_t txPower;          \
    int16_t rssi;

typedef struct {
    CFW_LTE_SCELL_MEMBERS
} cfw_lteScell_t;

typedef struct {
    /* The first 76 bytes equal cfw_lteScell_t, so code that reads only the shared members finds
       them at the same offsets. The four members added after them make the record 84 bytes. */
    CFW_LTE_SCELL_MEMBERS
    uint16_t ulBandWidth;
    uint16_t threshServingLow;
    uint16_t sNonIntraSearch;
    uint16_t sIntraSearch;
} cfw_lteScell_t_V2;

typedef struct {
    /* One byte plus the three of plmn puts enodeBID on a multiple of four without a gap. */
    uint8_t validFlag;
    uint8_t plmn[3];
    uint32_t enodeBID;
    uint16_t cellId;
    uint16_t tac;
} cfw_lteCellAccessRelatedInfo_t;

typedef struct {
    uint8_t validFlag;
    uint8_t reselPriority;
    uint8_t threshXLow;
    uint8_t threshXHigh;
} cfw_lteCellReselInfo_t;

typedef struct {
    uint8_t validFlag;
    uint8_t reselPriority;
    uint8_t threshXLow;
    uint8_t threshXHigh;
    uint8_t nccPermit;
    /* Rounds the record up to 8 bytes; with only byte members the compiler would add nothing by
       itself. */
    uint8_t reserver[3];
} cfw_gsmCellReselInfo_t;

typedef struct {
    uint32_t frequency;
    uint16_t pcid;
    uint16_t bandWidth;
    int16_t rsrp;
    int16_t rsrq;
    int16_t Srxlev;
    /* Starts at 16 because its enodeBID needs four-byte alignment; Srxlev ends at 14. */
    cfw_lteCellAccessRelatedInfo_t cellAccRelInfo;
} cfw_lteNcell_t;

typedef struct {
    uint32_t frequency;
    uint16_t pcid;
    uint16_t bandWidth;
    int16_t rsrp;
    int16_t rsrq;
    int16_t Srxlev;
    /* From here on the layout differs from cfw_lteNcell_t: sinr fills what was a gap there, and
       rssi and cellType push cellAccRelInfo from 16 to 20. A V2 neighbour cannot be read through
       the older type beyond Srxlev. */
    uint16_t sinr;
    int16_t rssi;
    uint16_t cellType;
    cfw_lteCellAccessRelatedInfo_t cellAccRelInfo;
    cfw_lteCellReselInfo_t cellReselInfo;
} cfw_lteNcell_t_V2;

typedef struct {
    uint32_t arfcn;
    uint16_t bsic;
    uint16_t rxlev;
} cfw_gsmNcell_t;

typedef struct {
    uint32_t arfcn;
    uint16_t bsic;
    uint16_t rxlev;
    /* The first 8 bytes equal cfw_gsmNcell_t, but an entry is 20 bytes instead of 8, so arrays of
       the two types step differently. */
    int16_t srxlev;
    uint16_t reserved;
    cfw_gsmCellReselInfo_t gsmCellReselInfo;
} cfw_gsmNcell_t_V2;

typedef struct {
    uint32_t frequency;
    uint16_t freqType;
    uint16_t reserverd;
    cfw_lteCellReselInfo_t cellReselInfo;
} cfw_lteFreq_t;

typedef struct {
    uint8_t lteCipherFlag;
    uint8_t bsrvccFlag;
    uint8_t emfbiFlag;
    uint8_t ipv6Flag;
    uint8_t asrvccFlag;
    uint8_t esrvccFlag;
} cfw_capInfoLte_t;

typedef struct {
    cfw_lteScell_t lteScell;
    /* At most 9 for this count and 5 for gsmNcellNum. Each is followed by two unnamed bytes, as
       the entries after it are aligned to four. */
    uint16_t lteNcellNum;
    cfw_lteNcell_t lteNcell[9];
    uint16_t gsmNcellNum;
    cfw_gsmNcell_t gsmNcell[5];
    cfw_capInfoLte_t capInfoLte;
} cfw_nwCapLte_t;

typedef struct {
    /* The longer serving cell and longer entries shift everything behind them. The rsrp of LTE
       neighbour 2 is at 88 + 2 * 36 + 8 = 168 here, but at 80 + 2 * 28 + 8 = 144 in
       cfw_nwCapLte_t. Choose the type before reading any neighbour. */
    cfw_lteScell_t_V2 lteScell;
    uint16_t lteNcellNum;
    cfw_lteNcell_t_V2 lteNcell[9];
    uint16_t gsmNcellNum;
    cfw_gsmNcell_t_V2 gsmNcell[5];
    cfw_capInfoLte_t capInfoLte;
    uint16_t state;
    /* At most 9. The entries of lteNFreq start at 528, two bytes after this count ends. */
    uint16_t lteNFreqNum;
    cfw_lteFreq_t lteNFreq[9];
} cfw_nwCapLte_t_V2;

typedef struct {
    cfw_ueCapGsm_t ueCapabilityGsm;
    cfw_nwCapLte_t nwCapabilityLte;
} CFW_NET_INFO_T;

typedef struct {
    /* The GSM part is the same as in CFW_NET_INFO_T, and so are the first 76 bytes of the serving
       cell. The two forms part at offset 100, where the older one has its LTE neighbour count and
       this one ulBandWidth. */
    cfw_ueCapGsm_t ueCapabilityGsm;
    cfw_nwCapLte_t_V2 nwCapabilityLte;
} CFW_NET_INFO_T_V2;

typedef struct {
    /* The 16-bit members between this one and ulRbNum number twelve, filling 24 bytes, so the
       32-bit ones resume at 28 without a gap. Adding a single 16-bit member would open one. */
    uint32_t dlEarfcn;
    uint16_t pcid;
    int16_t rsrp;
    int16_t rsrq;
    uint16_t sinr;
    uint16_t mcl;
    uint16_t ulMcs;
    uint16_t dlMcs;
    uint16_t mpdcchRepNum;
    uint16_t puschRepNum;
    uint16_t pdschRepNum;
    uint16_t ulInitialBler;
    uint16_t dlInitialBler;
    uint32_t ulRbNum;
    uint32_t dlRbNum;
    uint32_t ulRlcRate;
    uint32_t dlRlcRate;
    uint32_t ulTbs;
    uint32_t dlTbs;
} CFW_TUE_STATUS_INFO;

typedef struct {
    uint32_t nFrequency;
    uint16_t nPhyCellId;
    uint16_t nReserved;
} CFW_CellDescLte;

typedef struct {
    /* Two bytes, five and one make 8, the same size as CFW_CellDescLte, so the size does not show
       which of the two a block holds. */
    uint16_t nArfcn;
    uint8_t nLai[5];
    uint8_t nBsic;
} CFW_CellDescGsm;

/* The full frequency scan's answer (EV_CFW_NW_GET_FREQSCAN_V2_RSP, par1 the
 * block, par2 its length): this header, then the phase's cell records
 * (nCount 0: nLteCellNb LTE records; 1: nGsmCellNb GSM records). The two
 * list fields are the modem's own and carry nothing here. */
#define NW_FREQ_SCAN_MAX_PLMN 20
typedef struct {
    /* Selects the type of the records after the header, despite its name; it is not a number of
       cells. Records start at 116: with nCount 0 and nLteCellNb 3 they are 28 bytes each and the
       block takes 116 + 3 * 28 = 200 bytes. With nCount 1 the step is 24 bytes. */
    uint8_t nCount;
    uint8_t nPlmnNb;
    uint8_t nLteCellNb;
    uint8_t nGsmCellNb;
    /* The PLMN lists keep room for 20 entries whatever nPlmnNb says. Raising the bound by one adds
       3 + 1 + 1 bytes and shifts the members after them, along with the start of the cell records. */
    uint8_t nPlmnList[NW_FREQ_SCAN_MAX_PLMN][3];
    uint8_t nRestriction[NW_FREQ_SCAN_MAX_PLMN];
    uint8_t nRat[NW_FREQ_SCAN_MAX_PLMN];
    /* Declared as a plain 32-bit number, so its width does not depend on the pointer size of the
       compiling processor. */
    uint32_t pLteCellList;
    uint32_t pGsmCellList;
    uint8_t searchMode;
    uint8_t pad[3];
} NW_FREQ_SCAN_ALL_INFO;
/* An LTE cell of the scan: RSRP and RSRQ as report indexes, the PLMN in
 * BCD. */
typedef struct {
    uint32_t nArfcn;
    uint8_t nTac[2];
    uint16_t nPci;
    /* Being an index, this cannot be compared directly with a level in dBm such as nRssidBm. */
    int16_t nRSRP;
    int16_t nRSRQ;
    int16_t nRSSI;
    uint16_t nBand;
    uint16_t nSINR;
    /* Names the gap that would arise anyway before the 32-bit nCellId at 20. */
    uint8_t pad[2];
    uint32_t nCellId;
    uint8_t nPlmnId[3];
    uint8_t pad2;
} NW_FREQ_SCAN_CELL_ALL_INFO;
/* A GSM cell of the scan: nRSSI the level in -dBm. */
typedef struct {
    uint32_t nArfcn;
    uint8_t nLac[2];
    /* The sign is dropped: 85 stands for -85 dBm, so the larger number is the weaker cell. */
    int16_t nRSSI;
    uint16_t nBand;
    uint8_t nCellId[2];
    uint8_t nPlmnId[3];
    /* The three bytes of nPlmnId end at 15, and nBsic needs an even offset. */
    uint8_t pad;
    uint16_t nBsic;
    int16_t c1;
    uint8_t isgprsSupport;
    uint8_t pad2[3];
} NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2;

/* The PSM timers the network granted at the last attach or TAU, in seconds
 * (0 when it granted none), with what is left of each. */
typedef struct {
    uint8_t psmActive; /* the network granted PSM */
    uint8_t reserved[3];
    uint32_t t3412Len;
    /* With t3412Len 3600 and 600 here, 3000 seconds of the timer have run. */
    uint32_t t3412RemainLen;
    uint32_t t3324Len;
    uint32_t t3324RemainLen;
} CFW_NET_DL_PSM_PARAM;

CFW_RECORD_SIZE(CFW_NET_DL_PSM_PARAM, 20);
CFW_RECORD_AT(CFW_NET_DL_PSM_PARAM, t3412Len, 4);
CFW_RECORD_AT(CFW_NET_DL_PSM_PARAM, t3324RemainLen, 16);
CFW_RECORD_SIZE(CFW_NW_STATUS_INFO, 96);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, nAreaCode, 4);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, nCurrRat, 9);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, nCellId, 11);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, cause_type, 15);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, ConnMode, 23);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, phyCellId, 24);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, frequency, 28);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, bsic, 32);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, gsmFreq, 34);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, StatusCause, 36);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, csgId, 40);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, hnbName, 44);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, nIMSVoPS, 92);
CFW_RECORD_AT(CFW_NW_STATUS_INFO, EMCBS, 94);
CFW_RECORD_SIZE(CFW_NW_NETWORK_INFO, 261);
CFW_RECORD_AT(CFW_NW_NETWORK_INFO, nDaylightSavingTimeLen, 10);
CFW_RECORD_AT(CFW_NW_NETWORK_INFO, nNwkNames, 14);
CFW_RECORD_SIZE(CFW_NW_QUAL_INFO, 8);
CFW_RECORD_AT(CFW_NW_QUAL_INFO, nRssidBm, 4);
CFW_RECORD_AT(CFW_NW_QUAL_INFO, Sinr, 6);
CFW_RECORD_SIZE(CFW_StoredPlmnList, 70);
CFW_RECORD_AT(CFW_StoredPlmnList, ArfcnL, 4);
CFW_RECORD_SIZE(CFW_PREFER_PLMN_LIST, 31);
CFW_RECORD_SIZE(CFW_RPLMN_INFO, 9);
CFW_RECORD_AT(CFW_RPLMN_INFO, rplmnLen, 7);
CFW_RECORD_SIZE(CFW_NV_PLMN, 9);
CFW_RECORD_SIZE(CFW_TSM_FUNCTION_SELECT, 8);
CFW_RECORD_AT(CFW_TSM_FUNCTION_SELECT, nCurrentUti, 4);
CFW_RECORD_SIZE(CFW_TSM_CURR_CELL_INFO, 56);
CFW_RECORD_AT(CFW_TSM_CURR_CELL_INFO, nTSM_RAC, 8);
CFW_RECORD_AT(CFW_TSM_CURR_CELL_INFO, nTSM_Bsic, 13);
CFW_RECORD_AT(CFW_TSM_CURR_CELL_INFO, nTSM_RxQualSub, 24);
CFW_RECORD_AT(CFW_TSM_CURR_CELL_INFO, nTSM_C2, 26);
CFW_RECORD_AT(CFW_TSM_CURR_CELL_INFO, nTSM_CurrChanMode, 32);
CFW_RECORD_AT(CFW_TSM_CURR_CELL_INFO, nTSM_RxLevAccMin, 40);
CFW_RECORD_AT(CFW_TSM_CURR_CELL_INFO, nTSM_Dtx_used, 51);
CFW_RECORD_AT(CFW_TSM_CURR_CELL_INFO, pad, 52);
CFW_RECORD_SIZE(CFW_TSM_CURR_CELL_INFO_V2, 56);
CFW_RECORD_AT(CFW_TSM_CURR_CELL_INFO_V2, nTSM_ts, 55);
CFW_RECORD_SIZE(CFW_TSM_NEIGHBOR_CELL_INFO, 22);
CFW_RECORD_AT(CFW_TSM_NEIGHBOR_CELL_INFO, nTSM_LAI, 10);
CFW_RECORD_AT(CFW_TSM_NEIGHBOR_CELL_INFO, nTSM_C2, 16);
CFW_RECORD_AT(CFW_TSM_NEIGHBOR_CELL_INFO, nTSM_C32, 20);
CFW_RECORD_SIZE(CFW_TSM_NEIGHBOR_CELL_INFO_V2, 36);
CFW_RECORD_AT(CFW_TSM_NEIGHBOR_CELL_INFO_V2, nTSM_EArfcn, 24);
CFW_RECORD_AT(CFW_TSM_NEIGHBOR_CELL_INFO_V2, nTSM_RSRQ, 32);
CFW_RECORD_SIZE(CFW_TSM_ALL_NEBCELL_INFO, 226);
CFW_RECORD_AT(CFW_TSM_ALL_NEBCELL_INFO, nTSM_NebCell, 2);
CFW_RECORD_AT(CFW_TSM_ALL_NEBCELL_INFO, pad, 222);
CFW_RECORD_SIZE(CFW_TSM_ALL_NEBCELL_INFO_V2, 728);
CFW_RECORD_AT(CFW_TSM_ALL_NEBCELL_INFO_V2, nTSM_NebCell, 4);
CFW_RECORD_AT(CFW_TSM_ALL_NEBCELL_INFO_V2, pad, 724);
CFW_RECORD_SIZE(cfw_ueCapGsm_t, 24);
CFW_RECORD_AT(cfw_ueCapGsm_t, Roaming, 11);
CFW_RECORD_AT(cfw_ueCapGsm_t, Arfcn, 14);
CFW_RECORD_AT(cfw_ueCapGsm_t, Lai, 18);
CFW_RECORD_SIZE(cfw_lteScell_t, 76);
CFW_RECORD_AT(cfw_lteScell_t, roamingFlag, 19);
CFW_RECORD_AT(cfw_lteScell_t, bandInfo, 20);
CFW_RECORD_AT(cfw_lteScell_t, dlEarfcn, 24);
CFW_RECORD_AT(cfw_lteScell_t, SINR, 44);
CFW_RECORD_AT(cfw_lteScell_t, ulMcs, 48);
CFW_RECORD_AT(cfw_lteScell_t, ulBler, 56);
CFW_RECORD_AT(cfw_lteScell_t, enodeBID, 60);
CFW_RECORD_AT(cfw_lteScell_t, rssi, 74);
CFW_RECORD_SIZE(cfw_lteScell_t_V2, 84);
CFW_RECORD_AT(cfw_lteScell_t_V2, ulBandWidth, 76);
CFW_RECORD_AT(cfw_lteScell_t_V2, sIntraSearch, 82);
CFW_RECORD_SIZE(cfw_lteCellAccessRelatedInfo_t, 12);
CFW_RECORD_AT(cfw_lteCellAccessRelatedInfo_t, enodeBID, 4);
CFW_RECORD_AT(cfw_lteCellAccessRelatedInfo_t, tac, 10);
CFW_RECORD_SIZE(cfw_lteCellReselInfo_t, 4);
CFW_RECORD_SIZE(cfw_gsmCellReselInfo_t, 8);
CFW_RECORD_SIZE(cfw_lteNcell_t, 28);
CFW_RECORD_AT(cfw_lteNcell_t, cellAccRelInfo, 16);
CFW_RECORD_SIZE(cfw_lteNcell_t_V2, 36);
CFW_RECORD_AT(cfw_lteNcell_t_V2, cellType, 18);
CFW_RECORD_AT(cfw_lteNcell_t_V2, cellAccRelInfo, 20);
CFW_RECORD_AT(cfw_lteNcell_t_V2, cellReselInfo, 32);
CFW_RECORD_SIZE(cfw_gsmNcell_t, 8);
CFW_RECORD_SIZE(cfw_gsmNcell_t_V2, 20);
CFW_RECORD_AT(cfw_gsmNcell_t_V2, gsmCellReselInfo, 12);
CFW_RECORD_SIZE(cfw_lteFreq_t, 12);
CFW_RECORD_AT(cfw_lteFreq_t, cellReselInfo, 8);
CFW_RECORD_SIZE(cfw_capInfoLte_t, 6);
CFW_RECORD_SIZE(cfw_nwCapLte_t, 384);
CFW_RECORD_AT(cfw_nwCapLte_t, lteNcellNum, 76);
CFW_RECORD_AT(cfw_nwCapLte_t, lteNcell, 80);
CFW_RECORD_AT(cfw_nwCapLte_t, gsmNcellNum, 332);
CFW_RECORD_AT(cfw_nwCapLte_t, gsmNcell, 336);
CFW_RECORD_AT(cfw_nwCapLte_t, capInfoLte, 376);
CFW_RECORD_SIZE(cfw_nwCapLte_t_V2, 636);
CFW_RECORD_AT(cfw_nwCapLte_t_V2, lteNcellNum, 84);
CFW_RECORD_AT(cfw_nwCapLte_t_V2, lteNcell, 88);
CFW_RECORD_AT(cfw_nwCapLte_t_V2, gsmNcellNum, 412);
CFW_RECORD_AT(cfw_nwCapLte_t_V2, gsmNcell, 416);
CFW_RECORD_AT(cfw_nwCapLte_t_V2, capInfoLte, 516);
CFW_RECORD_AT(cfw_nwCapLte_t_V2, state, 522);
CFW_RECORD_AT(cfw_nwCapLte_t_V2, lteNFreqNum, 524);
CFW_RECORD_AT(cfw_nwCapLte_t_V2, lteNFreq, 528);
CFW_RECORD_SIZE(CFW_NET_INFO_T, 408);
CFW_RECORD_AT(CFW_NET_INFO_T, nwCapabilityLte, 24);
CFW_RECORD_SIZE(CFW_NET_INFO_T_V2, 660);
CFW_RECORD_AT(CFW_NET_INFO_T_V2, nwCapabilityLte, 24);
CFW_RECORD_SIZE(CFW_TUE_STATUS_INFO, 52);
CFW_RECORD_AT(CFW_TUE_STATUS_INFO, dlInitialBler, 26);
CFW_RECORD_AT(CFW_TUE_STATUS_INFO, ulRbNum, 28);
CFW_RECORD_AT(CFW_TUE_STATUS_INFO, dlTbs, 48);
CFW_RECORD_SIZE(CFW_CellDescLte, 8);
CFW_RECORD_SIZE(CFW_CellDescGsm, 8);
CFW_RECORD_AT(CFW_CellDescGsm, nBsic, 7);
CFW_RECORD_SIZE(NW_FREQ_SCAN_ALL_INFO, 116);
CFW_RECORD_AT(NW_FREQ_SCAN_ALL_INFO, pLteCellList, 104);
CFW_RECORD_AT(NW_FREQ_SCAN_ALL_INFO, searchMode, 112);
CFW_RECORD_SIZE(NW_FREQ_SCAN_CELL_ALL_INFO, 28);
CFW_RECORD_AT(NW_FREQ_SCAN_CELL_ALL_INFO, nCellId, 20);
CFW_RECORD_AT(NW_FREQ_SCAN_CELL_ALL_INFO, nPlmnId, 24);
CFW_RECORD_SIZE(NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2, 24);
CFW_RECORD_AT(NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2, nPlmnId, 12);
CFW_RECORD_AT(NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2, nBsic, 16);

/* A failed mobility procedure (EV_CFW_NW_EMM_FAILED_PROCEDURE_IND, 8 bytes
 * by pointer): which of the fields below are valid (bit 0 the message type,
 * bit 1 the EMM cause, bit 2 the ESM cause, bit 3 the procedure), the EMM
 * message that failed it (68: attach reject, 75: tracking area update
 * reject, 78: service reject), the EMM cause, the ESM cause an attach
 * reject carried (its PDN connectivity reject, with EMM cause 19), and the
 * procedure (1 attach, 2 tracking area update, 3 service request). */
typedef struct {
    /* Test the bit before using a field. A service reject with an EMM cause gives 1 + 2 + 8 = 11,
       which leaves esmCause without meaning; an attach reject that also carries an ESM cause gives
       15. */
    uint8_t bitmask;
    uint8_t emmMsgType;
    uint8_t emmCause;
    uint8_t esmCause;
    uint8_t procedure;
    uint8_t reserved[3];
} CFW_NW_EMM_FAILED_PROCEDURE_INFO;
CFW_RECORD_SIZE(CFW_NW_EMM_FAILED_PROCEDURE_INFO, 8);
CFW_RECORD_AT(CFW_NW_EMM_FAILED_PROCEDURE_INFO, esmCause, 3);
CFW_RECORD_AT(CFW_NW_EMM_FAILED_PROCEDURE_INFO, procedure, 4);

/* The head of an engineering event report (EV_CFW_ENG_EVENT_RPT_IND,
 * _V2_IND and _REDIRECT_IND carry 156 bytes, _GSMTOLTE_IND 144 and _V3_IND
 * 32, each beginning with this head; the rest is the modem's own): the RAT
 * of the cell the event concerns (4 LTE, 2 GSM, other: none), the event's
 * result, the cell's PLMN (3-byte BCD), whether the area code and cell id
 * are known, the physical cell id (LTE) or BSIC (GSM), the EARFCN or ARFCN,
 * the tracking or location area code and the cell id. */
typedef struct {
    /* Read this first: it decides whether pciOrBsic, frequency and areaCode are LTE or GSM values.
       With a value other than 4 or 2 no cell is described. */
    uint8_t rat;
    uint8_t result;
    uint8_t plmn[3];
    /* When this is 0, areaCode and cellId hold no usable value. */
    uint8_t cellKnown;
    uint16_t pciOrBsic;
    uint32_t frequency;
    uint16_t areaCode;
    uint16_t reserved;
    uint32_t cellId;
} CFW_ENG_EVENT_RPT_HEAD;
/* Even the shortest report, 32 bytes, is longer than this head, so copying 20 bytes fits each of
   them. */
CFW_RECORD_SIZE(CFW_ENG_EVENT_RPT_HEAD, 20);
CFW_RECORD_AT(CFW_ENG_EVENT_RPT_HEAD, pciOrBsic, 6);
CFW_RECORD_AT(CFW_ENG_EVENT_RPT_HEAD, frequency, 8);
CFW_RECORD_AT(CFW_ENG_EVENT_RPT_HEAD, areaCode, 12);
CFW_RECORD_AT(CFW_ENG_EVENT_RPT_HEAD, cellId, 16);

OSI_EXTERN_C_END

#endif
