// The diagnostic dump of a PLC record, written before it is validated.
#pragma once

#include "gateway/records/records.h"

void dump_plc_config(const plc_config& plc);
