// The cellular and position data collector: asks the modem and GPS daemons, then copies
// the four texts into extra_data under extra_data_mutex (held for the copy only).
#pragma once

void collect_extra_data();
