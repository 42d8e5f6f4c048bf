/* The network function of the module maker's composition: ECM or RNDIS. */
#include "drv_usb.h"
#include "usb_ether.h"

copsFunc_t *drvUsbCreateNetFunc(bool ecm) { return ecm ? createEcmFunc() : createRndisFunc(); }
