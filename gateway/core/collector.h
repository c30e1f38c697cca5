// The cellular and position data collector: refreshes extra_data under extra_data_mutex.
#pragma once

void collect_extra_data();
