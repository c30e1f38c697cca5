#include "platform/locq/locq.h"

#include <cstdio>
#include <string>

#include "platform/socket_man/socket_man.h"

namespace {
constexpr int max_fields = 16;  // more than locd knows; keeps the query line short
}

int gps_query(const int* fields, int count, char* answer, std::size_t size)
{
    if (answer && size > 0)
        answer[0] = '\0';
    if (!fields || count <= 0 || count > max_fields || !answer || size == 0)
        return -1;
    std::string query = "gps_query";
    // Appended piece by piece: GCC 12's -O3 warns falsely (-Wrestrict) on " " + string.
    for (int i = 0; i < count; ++i) {
        query += ' ';
        query += std::to_string(fields[i]);
    }
    int sock = socket_man_connect(socket_man_locd_path());
    if (sock < 0)
        return -1;
    int rc = socket_man_query(sock, query.c_str(), answer, size);
    close_socket(sock);
    return rc;
}
