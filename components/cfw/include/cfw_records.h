/* Every record and event id exchanged with the modem's services. */
#ifndef CFW_RECORDS_H
#define CFW_RECORDS_H

#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_records_cc.h"
#include "cfw_records_dev.h"
#include "cfw_records_eng.h"
#include "cfw_records_gprs.h"
#include "cfw_records_nw.h"
#include "cfw_records_sim.h"
#include "cfw_records_simlock.h"
#include "cfw_records_sms.h"
#include "cfw_types.h"

#endif
