/* Engineering-mode, statistics, measurement and radio-test records
 * exchanged with the modem's services (wire layouts). */
#ifndef CFW_RECORDS_ENG_H
#define CFW_RECORDS_ENG_H

#include "cfw_records_nw.h"
#include "cfw_types.h"

/* Describes the data used to observe, steer and test the modem's radio: link statistics, cell and
   network lists, measurement offsets, calibration tables and engineering settings. Small records
   are nested or repeated in fixed-size arrays inside larger ones, so resizing an element moves
   every later field of its container. Lists have a fixed capacity and most carry a separate count,
   which has to stay within that capacity. Two tables, one after each group of records, state the
   sizes and offsets both processors must share. */
OSI_EXTERN_C_BEGIN

/* ---- layer-1 and layer-2 statistics of the LTE link ---- */

typedef struct {
    int16_t ta;
    uint16_t phr;
} CFW_ENGSTATISRPT_EL1_RPT;

/* One RLC instance (a data radio bearer in acknowledged mode). */
typedef struct {
    uint8_t drbId;
    /* Written out so that the 16-bit counters start at 4 and the 32-bit ones at 8 without hidden
       gaps. */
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
    /* Eight 32-byte entries take 256 bytes, so the PDCP array starts there and its eight 8-byte
       entries end the record at 320. */
    CFW_ENGSTATISRPT_RLC_INSTSTATIS rlcInstStatis[8];
    CFW_ENGSTATISRPT_PDCP_INSTSTATIS pdcpInstStatis[8];
} CFW_ENGSTATISRPT_EL2_RPT;

/* The statistics report: the valid flags say which half is meaningful. */
typedef struct {
    uint8_t el1ValidFlag;
    uint8_t el2ValidFlag;
    /* Needs only 2-byte alignment and so follows the flags directly at 2. It ends at 6, and two
       hidden bytes then bring the 32-bit data of el2StatisInfo to 8. */
    CFW_ENGSTATISRPT_EL1_RPT el1StatisInfo;
    CFW_ENGSTATISRPT_EL2_RPT el2StatisInfo;
} CFW_ENG_STATIS_RPT;

/* ---- cells and frequencies the modem is told to avoid or prefer ---- */

/* Cells barred from selection, LTE and GSM, each list opened by its count. */
typedef struct {
    uint16_t nLteBlackCellNum;
    uint16_t nGsmBlackcellnum;
    /* Each descriptor takes 8 bytes, so ten LTE cells fill offsets 4 to 83 and the ten GSM cells
       begin at 84. The full arrays are present whatever the counts say. */
    CFW_CellDescLte nLteBlackCellList[10];
    CFW_CellDescGsm nGsmBlackCellList[10];
} CFW_BlackCellList;

/* Offsets applied to the LTE measurement thresholds. */
typedef struct {
    /* Signed, as are the other three, so an offset can move a threshold either way. */
    int16_t thresholdOffsetP;
    int16_t thresholdOffsetQ;
    int16_t neighborOffsetRSRP;
    int16_t neighborOffsetRSRQ;
} CFW_MEAS_OFFSET_T;

/* One frequency of the user's history, with the network it was found on. */
typedef struct {
    uint32_t arfcn;
    uint8_t reserved;
    /* Starts at offset 5, after the reserved byte, and brings the entry to 8 bytes. */
    uint8_t plmn[3];
} CFW_StoredUsrFreqInfo;

typedef struct {
    uint8_t arfcnNum;
    uint8_t reserved[3];
    /* Sixteen 8-byte entries after a 4-byte head give 132 bytes; arfcnNum must not exceed 16. */
    CFW_StoredUsrFreqInfo storedUsrFreqInfo[16];
} CFW_UsrHisFreqInfo;

/* ---- radio tests ---- */

/* Per-band transmit power boost, one control value (0..2) per entry of the
 * modem's band list. */
typedef struct {
    /* The two arrays together hold 16 + 14 = 30 one-byte values, with the second starting directly
       at 16. */
    uint8_t powerboost_db1[16];
    uint8_t powerboost_db2[14];
} CFW_POWER_BOOST;

/* Transmitter and receiver set-up of the non-signalling test mode. */
typedef struct {
    uint16_t band;
    uint16_t band_indicator;
    uint32_t channel;
    uint16_t bw;
    /* Signed, unlike the 16-bit fields around it, so a negative level must not pass through an
       unsigned type that is later widened. */
    int16_t pwr;
    uint16_t TxRxmode;
    uint16_t TxRx;
    uint16_t onoff;
    /* Three 16-bit words from offset 18 fill the record to 24 bytes, a multiple of the 4-byte
       alignment that channel requires. */
    uint16_t reserved[3];
} CFW_NW_NST_TX_PARA_CONFIG;

/* Offsets are listed chiefly where a wider field or a nested record begins, the places where a
   change of order or type would show first. Update an entry only together with the layout on the
   modem's side. */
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

/* ---- second group: lists, calibration, statistics and engineering settings ---- */

/* Networks the modem keeps to (white) or avoids (black), LTE and GSM, each
 * list of PLMNs in the air interface's 3-byte form. */
typedef struct {
    uint8_t nMode;
    uint8_t ltePlmnNum;
    /* Sixty bytes hold 20 networks of 3 bytes each, so ltePlmnNum may be at most 20; entry i
       starts at byte 3 * i. The GSM list has the same capacity. */
    uint8_t ltePlmnList[60];
    uint8_t gsmPlmnNum;
    uint8_t gsmPlmnList[60];
} CFW_BLACK_WHITE_LIST;

/* Not interchangeable with CFW_BlackCellList: the leading nMode moves the counts to 2 and 4, and
   two further alignment bytes put the LTE list at 8 instead of 4. The total grows from 164 to 168. */
typedef struct {
    uint8_t nMode;
    uint16_t nLteBlackCellNum;
    uint16_t nGsmBlackcellnum;
    CFW_CellDescLte nLteBlackCellList[10];
    CFW_CellDescGsm nGsmBlackCellList[10];
} CFW_BlackCellList_V2;

typedef struct {
    uint8_t BlackListCnt;
    /* Aligned to offset 2, so one hidden byte follows BlackListCnt. */
    uint16_t Seconds;
} CFW_BlackListCntReq;

typedef struct {
    /* A signed byte, limiting the offset to -128 to 127. */
    int8_t offSet;
} CFW_CELL_RESELECT_T;

typedef struct {
    uint8_t plmnNum;
    uint8_t regFailMaxNum;
    uint8_t supportInRoaming;
    /* Follows three single bytes at offset 3; with byte alignment throughout, the record is an odd
       99 bytes long. */
    uint8_t plmn[96];
} CFW_DISABLE_LTE_PARA_T;

typedef struct {
    uint8_t nBoardSNLen;
    /* Each serial number has its own length byte in front of a 64-byte buffer. A number that fills
       the buffer has no terminating zero, so the length must bound any read. */
    uint8_t nBoardSN[64];
    uint8_t nPhoneSNLen;
    uint8_t nPhoneSN[64];
} CFW_EMOD_LOCT_PRODUCT_INFO;

typedef struct {
    uint8_t Bitmap;
    uint8_t reserved;
    uint16_t Treselection;
    uint16_t TreselectionB;
    uint8_t ThreshAQ;
    uint8_t ThreshAP;
    uint8_t ThreshASINR;
    uint8_t ThreshBQ;
    uint8_t ThreshBP;
    uint8_t ThreshBSINR;
    uint16_t n;
    /* Ends the record at 16 bytes, after the 16-bit n at offset 12. */
    uint16_t reserved2;
} CFW_EMOD_POC_PARA_T;

/* nPointer is an address in the modem's memory. */
typedef struct {
    uint8_t nNumber;
    /* A 32-bit integer rather than a C pointer, which keeps the field at 4 bytes on either side;
       this processor must not dereference it as an address of its own. */
    uint32_t nPointer;
    /* These three bytes cover offsets 8 to 10 only; the compiler adds one more to reach 12. */
    uint8_t pad[3];
} CFW_EMOD_READ_BIND_NW;

/* Has the same 12-byte shape as CFW_EMOD_READ_BIND_NW, with nPointer again at 4. */
typedef struct {
    uint8_t nNumber;
    uint32_t nPointer;
    uint8_t pad[3];
} CFW_EMOD_READ_BIND_SIM;

/* Arrays follow one another without gaps: two of 12 bytes put nName at 24, and three of 60 bytes
   run from 28 to 207. The 15 words of nRaram start at 412, already a multiple of 4. nTimes ends at
   502, so two trailing bytes make 504. */
typedef struct {
    uint16_t nLowDacLimit[6];
    uint16_t nLowVoltLimit[6];
    uint32_t nName;
    int16_t nPcl2dbmArfcn_d[30];
    int16_t nPcl2dbmArfcn_g[30];
    int16_t nPcl2dbmArfcn_p[30];
    int16_t nProfiledBmMax_dp;
    int16_t nProfiledBmMax_g;
    int16_t nProfiledBmMin_dp;
    int16_t nProfiledBmMin_g;
    uint16_t nProfileInterp_dp[16];
    uint16_t nProfileInterp_g[16];
    uint16_t nRampHigh[32];
    uint16_t nRampLow[32];
    uint16_t nRampSwap_dp;
    uint16_t nRampSwap_g;
    int32_t nRaram[15];
    int16_t nTimes[15];
} CFW_EMOD_RF_CALIB_INFO;

typedef struct {
    uint32_t nErrCode;
    /* Three alignment bytes follow, making the record 8 bytes rather than 5. */
    uint8_t nIndex;
} CFW_EMOD_UPDATE_RETURN;

typedef struct {
    uint32_t earfcn;
    uint8_t prior;
    uint8_t thresh_h;
    /* Last used byte, at offset 6; one trailing byte completes the 8-byte entry. */
    uint8_t thresh_l;
} CFW_EmodGrrLteFreq_t;

typedef struct {
    uint16_t index;
    uint16_t value;
} CFW_EmodL1Param_t;

typedef struct {
    uint8_t index;
    uint8_t value;
} CFW_EmodRrdmParam_t;

typedef struct {
    uint8_t paramIndex;
    /* Together with paramIndex it fills the first two bytes, so value1 is aligned at 2 and value2
       at 4. */
    uint8_t enable;
    uint16_t value1;
    uint16_t value2;
} CFW_EmodRrtmParam_t;

/* What CFW_EmodSpCleanInfo clears. */
typedef struct {
    uint8_t type;
} CFW_EmodSpCleanInfo_t;

typedef struct {
    uint8_t atFuncIndex;
    uint8_t value;
    uint8_t rsrp_flag;
    uint8_t rsrp;
    uint8_t rsrq_flag;
    uint8_t rsrq;
    uint8_t gsmBand;
    uint8_t gsmNum;
    /* Room for three channels, at offsets 8 to 13; gsmNum must stay within 3. */
    uint16_t gsmArfcn[3];
    uint8_t lteNum;
    /* Starts at 16, one hidden byte after lteNum, and holds up to eight channels of 32 bits, for
       48 bytes in all. */
    uint32_t lteArfcn[8];
} CFW_EmodSpLteDummyPara_t;

/* A location request of the modem's positioning service. */
typedef struct {
    uint8_t method;
    uint8_t hor_acc_set;
    uint8_t hor_acc;
    uint8_t ver_req;
    uint8_t ver_acc_set;
    uint8_t ver_acc;
    uint8_t vel_req;
    uint8_t rep_mode;
    uint8_t interval;
    uint8_t shape_rep;
    uint8_t plane;
    /* The eleven single bytes before it end at 10, so one hidden byte precedes it at offset 12. */
    uint16_t timeout;
    uint8_t nmea_rep[100];
    /* Begins at 14 + 100 = 114 and ends the record at 214. */
    uint8_t third_party_address[100];
} CFW_LCS_MOLR_INFO;

typedef struct {
    /* Three parallel arrays of 24 entries, 48 bytes apart: one index is meant to select the
       matching element in each. */
    uint16_t band[24];
    uint16_t additive[24];
    uint16_t calibinfo[24];
} CFW_LTE_BAND_CALIB_INFO_T;

/* Successes, failures and delay of one kind of procedure. */
typedef struct {
    uint16_t success;
    uint16_t fail;
    uint16_t passRatio;
    /* Aligned to 8, two hidden bytes after passRatio, which makes each entry 12 bytes instead of
       10. */
    uint32_t delay;
} cfw_statistic_t;

typedef struct {
    /* Four entries of 12 bytes give 48, the offset at which handoverInfo begins in
       CFW_NET_INFO_STATISTIC_T. */
    cfw_statistic_t reselStatistic[4];
} cfw_reselectInfo_t;

typedef struct {
    /* Eight entries of 12 bytes give 96, so attachTime falls at 48 + 96 = 144 in the combined
       record. */
    cfw_statistic_t handoverStatistic[8];
} cfw_handoverInfo_t;

typedef struct {
    uint32_t timeOn2g;
    uint32_t timeOn4g;
    uint32_t timeOnVolte;
    uint32_t timeOnUnknow;
    uint32_t allTheTime;
} cfw_attachTime_t;

typedef struct {
    uint16_t dropOn2g;
    uint16_t dropOn4g;
} cfw_dropTimes_t;

typedef struct {
    cfw_reselectInfo_t reselectInfo;
    cfw_handoverInfo_t handoverInfo;
    cfw_attachTime_t attachTime;
    /* The five 32-bit times before it end at 144 + 20 = 164; its two 16-bit counters complete 168
       bytes. */
    cfw_dropTimes_t dropTimes;
} CFW_NET_INFO_STATISTIC_T;

typedef struct {
    uint8_t atEl2StatisType;
    /* Three hidden bytes after the type byte put this threshold at 4 and the next at 8. */
    uint32_t atEl2Threshold;
    uint32_t atPhyTimeThreshold;
} CFW_STATIS_INFO_CFG_RPT;

/* Covers the second group. Odd totals such as 123 and 99 belong to records of single bytes only,
   which have no trailing alignment, so neighbours in an array or buffer may start at odd
   addresses. */
CFW_RECORD_SIZE(CFW_BLACK_WHITE_LIST, 123);
CFW_RECORD_AT(CFW_BLACK_WHITE_LIST, gsmPlmnNum, 62);
CFW_RECORD_AT(CFW_BLACK_WHITE_LIST, gsmPlmnList, 63);
CFW_RECORD_SIZE(CFW_BlackCellList_V2, 168);
CFW_RECORD_AT(CFW_BlackCellList_V2, nLteBlackCellNum, 2);
CFW_RECORD_AT(CFW_BlackCellList_V2, nGsmBlackcellnum, 4);
CFW_RECORD_AT(CFW_BlackCellList_V2, nLteBlackCellList, 8);
CFW_RECORD_AT(CFW_BlackCellList_V2, nGsmBlackCellList, 88);
CFW_RECORD_SIZE(CFW_BlackListCntReq, 4);
CFW_RECORD_AT(CFW_BlackListCntReq, Seconds, 2);
CFW_RECORD_SIZE(CFW_CELL_RESELECT_T, 1);
CFW_RECORD_SIZE(CFW_DISABLE_LTE_PARA_T, 99);
CFW_RECORD_AT(CFW_DISABLE_LTE_PARA_T, plmn, 3);
CFW_RECORD_SIZE(CFW_EMOD_LOCT_PRODUCT_INFO, 130);
CFW_RECORD_AT(CFW_EMOD_LOCT_PRODUCT_INFO, nPhoneSNLen, 65);
CFW_RECORD_AT(CFW_EMOD_LOCT_PRODUCT_INFO, nPhoneSN, 66);
CFW_RECORD_SIZE(CFW_EMOD_POC_PARA_T, 16);
CFW_RECORD_AT(CFW_EMOD_POC_PARA_T, Treselection, 2);
CFW_RECORD_AT(CFW_EMOD_POC_PARA_T, ThreshAQ, 6);
CFW_RECORD_AT(CFW_EMOD_POC_PARA_T, n, 12);
CFW_RECORD_AT(CFW_EMOD_POC_PARA_T, reserved2, 14);
CFW_RECORD_SIZE(CFW_EMOD_READ_BIND_NW, 12);
CFW_RECORD_AT(CFW_EMOD_READ_BIND_NW, nPointer, 4);
CFW_RECORD_AT(CFW_EMOD_READ_BIND_NW, pad, 8);
CFW_RECORD_SIZE(CFW_EMOD_READ_BIND_SIM, 12);
CFW_RECORD_AT(CFW_EMOD_READ_BIND_SIM, nPointer, 4);
CFW_RECORD_SIZE(CFW_EMOD_RF_CALIB_INFO, 504);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nName, 24);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nPcl2dbmArfcn_d, 28);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nPcl2dbmArfcn_g, 88);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nPcl2dbmArfcn_p, 148);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nProfiledBmMax_dp, 208);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nProfiledBmMin_g, 214);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nProfileInterp_dp, 216);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nProfileInterp_g, 248);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nRampHigh, 280);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nRampLow, 344);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nRampSwap_dp, 408);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nRaram, 412);
CFW_RECORD_AT(CFW_EMOD_RF_CALIB_INFO, nTimes, 472);
CFW_RECORD_SIZE(CFW_EMOD_UPDATE_RETURN, 8);
CFW_RECORD_AT(CFW_EMOD_UPDATE_RETURN, nIndex, 4);
CFW_RECORD_SIZE(CFW_EmodGrrLteFreq_t, 8);
CFW_RECORD_AT(CFW_EmodGrrLteFreq_t, thresh_l, 6);
CFW_RECORD_SIZE(CFW_EmodL1Param_t, 4);
CFW_RECORD_SIZE(CFW_EmodRrdmParam_t, 2);
CFW_RECORD_SIZE(CFW_EmodRrtmParam_t, 6);
CFW_RECORD_AT(CFW_EmodRrtmParam_t, value1, 2);
CFW_RECORD_AT(CFW_EmodRrtmParam_t, value2, 4);
CFW_RECORD_SIZE(CFW_EmodSpCleanInfo_t, 1);
CFW_RECORD_SIZE(CFW_EmodSpLteDummyPara_t, 48);
CFW_RECORD_AT(CFW_EmodSpLteDummyPara_t, gsmArfcn, 8);
CFW_RECORD_AT(CFW_EmodSpLteDummyPara_t, lteNum, 14);
CFW_RECORD_AT(CFW_EmodSpLteDummyPara_t, lteArfcn, 16);
CFW_RECORD_SIZE(CFW_LCS_MOLR_INFO, 214);
CFW_RECORD_AT(CFW_LCS_MOLR_INFO, plane, 10);
CFW_RECORD_AT(CFW_LCS_MOLR_INFO, timeout, 12);
CFW_RECORD_AT(CFW_LCS_MOLR_INFO, nmea_rep, 14);
CFW_RECORD_AT(CFW_LCS_MOLR_INFO, third_party_address, 114);
CFW_RECORD_SIZE(CFW_LTE_BAND_CALIB_INFO_T, 144);
CFW_RECORD_AT(CFW_LTE_BAND_CALIB_INFO_T, additive, 48);
CFW_RECORD_AT(CFW_LTE_BAND_CALIB_INFO_T, calibinfo, 96);
CFW_RECORD_SIZE(cfw_statistic_t, 12);
CFW_RECORD_AT(cfw_statistic_t, passRatio, 4);
CFW_RECORD_AT(cfw_statistic_t, delay, 8);
CFW_RECORD_SIZE(cfw_reselectInfo_t, 48);
CFW_RECORD_SIZE(cfw_handoverInfo_t, 96);
CFW_RECORD_SIZE(cfw_attachTime_t, 20);
CFW_RECORD_SIZE(cfw_dropTimes_t, 4);
CFW_RECORD_SIZE(CFW_NET_INFO_STATISTIC_T, 168);
CFW_RECORD_AT(CFW_NET_INFO_STATISTIC_T, handoverInfo, 48);
CFW_RECORD_AT(CFW_NET_INFO_STATISTIC_T, attachTime, 144);
CFW_RECORD_AT(CFW_NET_INFO_STATISTIC_T, dropTimes, 164);
CFW_RECORD_SIZE(CFW_STATIS_INFO_CFG_RPT, 12);
CFW_RECORD_AT(CFW_STATIS_INFO_CFG_RPT, atEl2Threshold, 4);
CFW_RECORD_AT(CFW_STATIS_INFO_CFG_RPT, atPhyTimeThreshold, 8);

OSI_EXTERN_C_END

#endif
