/* The modem's RF calibration area: the calibration data the modem works
 * with, in its part of external RAM, which the production tools read and
 * patch (+RFCALIB) before the modem saves it (hal_WriteGsmCalib,
 * hal_WriteLteCalib). GSM's half first, LTE's after it; nothing outside the
 * area may be reached through it. */
#ifndef CFW_RF_CALIB_H
#define CFW_RF_CALIB_H

#define CFW_RF_CALIB_ADDRESS 0x80028000u
#define CFW_RF_CALIB_HALF_SIZE 0x4000u
#define CFW_RF_CALIB_SIZE (2u * CFW_RF_CALIB_HALF_SIZE)
#define CFW_RF_CALIB_GSM_ADDRESS CFW_RF_CALIB_ADDRESS
#define CFW_RF_CALIB_LTE_ADDRESS (CFW_RF_CALIB_ADDRESS + CFW_RF_CALIB_HALF_SIZE)

/* The modem's NV data blocks that +NVPC reaches: numbers and size. */
#define CFW_EMOD_NV_BLOCKS 8u
#define CFW_EMOD_NV_BLOCK_SIZE 1024u

#endif
