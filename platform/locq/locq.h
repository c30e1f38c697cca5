// Our stand-in for the router maker's GPS query library (liblocq): one query per call to
// the GPS daemon locd on "/tmp/locd.sock". Wire protocol: platform/cellq/README.md.
#pragma once

#include <cstddef>

// Asks locd for the fields listed in `fields` (`count` of them, each a small field
// number: 1 latitude, 2 longitude) and stores its answer, one field per line in the
// order asked, NUL-terminated in `answer` (cut to `size` - 1 bytes). Returns 0 on
// success; anything else is failure (daemon absent, silent, malformed, or refusing).
int gps_query(const int* fields, int count, char* answer, std::size_t size);
