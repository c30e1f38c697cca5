/*
 * Turns each modem question into a query string for socket_man_query and passes its return code
 * on. The text queries share text_query, which lets the answer land in the caller's buffer, while
 * the locator reads into a local buffer and splits that. The modem handle is only tested for null;
 * its index is not sent.
 */
#include "platform/cellq/cellq.h"

#include <cstdio>
#include <cstring>

#include "platform/socket_man/socket_man.h"

namespace {

cellq_modem the_modem{0};

int text_query(int sock, cellq_modem* modem, const char* query, char** answer)
{
    if (!answer || !*answer)
        return -1;
    (*answer)[0] = '\0';
    // Checked after the buffer is emptied, so a null modem leaves an empty text, not old bytes.
    if (!modem)
        return -1;
    return socket_man_query(sock, query, *answer, CELLQ_ANSWER_SIZE);
}

void copy_piece(char* dst, const char* src, std::size_t len)
{
    // dst must hold CELLQ_LOC_SIZE bytes: a 40-character piece keeps its first 31, then the NUL.
    len = len < CELLQ_LOC_SIZE - 1 ? len : CELLQ_LOC_SIZE - 1;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

}  // namespace

cellq_modem* get_modem()
{
    return &the_modem;
}

int cellq_get_signal_quality(int sock, cellq_modem* modem, char** answer)
{
    return text_query(sock, modem, "signal_quality", answer);
}

int cellq_get_conntype(int sock, cellq_modem* modem, char** answer)
{
    return text_query(sock, modem, "conntype", answer);
}

int cellq_get_modem_time(int sock, cellq_modem* modem, int source, char** answer)
{
    char query[32];
    std::snprintf(query, sizeof query, "modem_time %d", source);
    return text_query(sock, modem, query, answer);
}

int cellq_get_quec_loc(int sock, cellq_modem* modem, char* lon, char* lat, int /*flags*/)
{
    if (!lon || !lat)
        return -1;
    lon[0] = lat[0] = '\0';
    if (!modem)
        return -1;
    char text[CELLQ_ANSWER_SIZE];
    int rc = socket_man_query(sock, "quec_loc", text, sizeof text);
    if (rc != 0)
        return rc;
    // "<lon>\n<lat>", a trailing line end after the latitude is not part of it.
    const char* nl = std::strchr(text, '\n');
    // Without a line end the whole text is the longitude, and lat stays empty.
    if (!nl) {
        copy_piece(lon, text, std::strlen(text));
        return 0;
    }
    copy_piece(lon, text, static_cast<std::size_t>(nl - text));
    const char* rest = nl + 1;
    copy_piece(lat, rest, std::strcspn(rest, "\n"));
    return 0;
}
