/* Engineering-mode, statistics, measurement and radio-test records
 * exchanged with the modem's services (wire layouts). */
#ifndef CFW_RECORDS_ENG_H
#define CFW_RECORDS_ENG_H

#include "cfw_records_nw.h"
#include "cfw_types.h"

OSI_EXTERN_C_BEGIN

/* ---- layer-1 and layer-2 statistics of the LTE link ---- */

typedef struct {
    int16_t ta;
    uint16_t phr;
} CFW_ENGSTATISRPT_EL1_RPT;

/* One RLC instance (a data radio bearer in acknowledged mode). */
typedef struct {
    uint8_t drbId;
    uint8_t reserved[3];
    uint16_t ulAmDataPduNackNum;
    uint16_t ulAmDataPduAckNum;
    uint32_t ulAmDataPduRetrRate;
    uint32_t ulAmNewPduByte;
    uint32_t ulAmDataPduNackByte;
    uint32_t ulAmDataPduAckByte;
    uint32_t sendBufferRemain;
    uint32_t dlAmPduByte;
} CFW_ENGSTATISRPT_RLC_INSTSTATIS;

typedef struct {
    uint8_t drbId;
    uint8_t reserved[3];
    uint32_t ulPacketDiscardRate;
} CFW_ENGSTATISRPT_PDCP_INSTSTATIS;

typedef struct {
    CFW_ENGSTATISRPT_RLC_INSTSTATIS rlcInstStatis[8];
    CFW_ENGSTATISRPT_PDCP_INSTSTATIS pdcpInstStatis[8];
} CFW_ENGSTATISRPT_EL2_RPT;

/* The statistics report: the valid flags say which half is meaningful. */
typedef struct {
    uint8_t el1ValidFlag;
    uint8_t el2ValidFlag;
    CFW_ENGSTATISRPT_EL1_RPT el1StatisInfo;
    CFW_ENGSTATISRPT_EL2_RPT el2StatisInfo;
} CFW_ENG_STATIS_RPT;

/* ---- cells and frequencies the modem is told to avoid or prefer ---- */

/* Cells barred from selection, LTE and GSM, each list opened by its count. */
typedef struct {
    uint16_t nLteBlackCellNum;
    uint16_t nGsmBlackcellnum;
    CFW_CellDescLte nLteBlackCellList[10];
    CFW_CellDescGsm nGsmBlackCellList[10];
} CFW_BlackCellList;

/* Offsets applied to the LTE measurement thresholds. */
typedef struct {
    int16_t thresholdOffsetP;
    int16_t thresholdOffsetQ;
    int16_t neighborOffsetRSRP;
    int16_t neighborOffsetRSRQ;
} CFW_MEAS_OFFSET_T;

/* One frequency of the user's history, with the network it was found on. */
typedef struct {
    uint32_t arfcn;
    uint8_t reserved;
    uint8_t plmn[3];
} CFW_StoredUsrFreqInfo;

typedef struct {
    uint8_t arfcnNum;
    uint8_t reserved[3];
    CFW_StoredUsrFreqInfo storedUsrFreqInfo[16];
} CFW_UsrHisFreqInfo;

/* ---- radio tests ---- */

/* Per-band transmit power boost, one control value (0..2) per entry of the
 * modem's band list. */
typedef struct {
    uint8_t powerboost_db1[16];
    uint8_t powerboost_db2[14];
} CFW_POWER_BOOST;

/* Transmitter and receiver set-up of the non-signalling test mode. */
typedef struct {
    uint16_t band;
    uint16_t band_indicator;
    uint32_t channel;
    uint16_t bw;
    int16_t pwr;
    uint16_t TxRxmode;
    uint16_t TxRx;
    uint16_t onoff;
    uint16_t reserved[3];
} CFW_NW_NST_TX_PARA_CONFIG;

CFW_RECORD_SIZE(CFW_ENGSTATISRPT_EL1_RPT, 4);
CFW_RECORD_AT(CFW_ENGSTATISRPT_EL1_RPT, phr, 2);
CFW_RECORD_SIZE(CFW_ENGSTATISRPT_RLC_INSTSTATIS, 32);
CFW_RECORD_AT(CFW_ENGSTATISRPT_RLC_INSTSTATIS, ulAmDataPduNackNum, 4);
CFW_RECORD_AT(CFW_ENGSTATISRPT_RLC_INSTSTATIS, ulAmDataPduRetrRate, 8);
CFW_RECORD_AT(CFW_ENGSTATISRPT_RLC_INSTSTATIS, dlAmPduByte, 28);
CFW_RECORD_SIZE(CFW_ENGSTATISRPT_PDCP_INSTSTATIS, 8);
CFW_RECORD_AT(CFW_ENGSTATISRPT_PDCP_INSTSTATIS, ulPacketDiscardRate, 4);
CFW_RECORD_SIZE(CFW_ENGSTATISRPT_EL2_RPT, 320);
CFW_RECORD_AT(CFW_ENGSTATISRPT_EL2_RPT, pdcpInstStatis, 256);
CFW_RECORD_SIZE(CFW_ENG_STATIS_RPT, 328);
CFW_RECORD_AT(CFW_ENG_STATIS_RPT, el1StatisInfo, 2);
CFW_RECORD_AT(CFW_ENG_STATIS_RPT, el2StatisInfo, 8);
CFW_RECORD_SIZE(CFW_BlackCellList, 164);
CFW_RECORD_AT(CFW_BlackCellList, nGsmBlackcellnum, 2);
CFW_RECORD_AT(CFW_BlackCellList, nLteBlackCellList, 4);
CFW_RECORD_AT(CFW_BlackCellList, nGsmBlackCellList, 84);
CFW_RECORD_SIZE(CFW_MEAS_OFFSET_T, 8);
CFW_RECORD_AT(CFW_MEAS_OFFSET_T, neighborOffsetRSRQ, 6);
CFW_RECORD_SIZE(CFW_StoredUsrFreqInfo, 8);
CFW_RECORD_AT(CFW_StoredUsrFreqInfo, reserved, 4);
CFW_RECORD_AT(CFW_StoredUsrFreqInfo, plmn, 5);
CFW_RECORD_SIZE(CFW_UsrHisFreqInfo, 132);
CFW_RECORD_AT(CFW_UsrHisFreqInfo, storedUsrFreqInfo, 4);
CFW_RECORD_SIZE(CFW_POWER_BOOST, 30);
CFW_RECORD_AT(CFW_POWER_BOOST, powerboost_db2, 16);
CFW_RECORD_SIZE(CFW_NW_NST_TX_PARA_CONFIG, 24);
CFW_RECORD_AT(CFW_NW_NST_TX_PARA_CONFIG, channel, 4);
CFW_RECORD_AT(CFW_NW_NST_TX_PARA_CONFIG, bw, 8);
CFW_RECORD_AT(CFW_NW_NST_TX_PARA_CONFIG, pwr, 10);
CFW_RECORD_AT(CFW_NW_NST_TX_PARA_CONFIG, onoff, 16);
CFW_RECORD_AT(CFW_NW_NST_TX_PARA_CONFIG, reserved, 18);

OSI_EXTERN_C_END

#endif
