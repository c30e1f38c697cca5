/*
 * Gives a read reply's full length: 27 framing bytes plus the data.
 */
#include "gateway/ferrox/ferrox.h"

int ferrox_read_reply_size(int type_code)
{
    if (type_code == FERROX_MB)
        return 28;
    if (type_code == FERROX_MI)
        return 29;
    if (type_code >= FERROX_ML)
        return 31;
    return 0;
}
