/*
 * Makes tag_value objects holding only a failure text, cut to the buffer by snprintf; an
 * exchange_state with no_reply becomes "timeout", any other error "bad reply".
 */
#include <cstdio>

#include "gateway/polling/backend.h"

tag_value tag_failure(const char* reason)
{
    tag_value v;
    std::snprintf(v.failure.data(), v.failure.size(), "%s", reason);
    return v;
}

tag_value tag_exception(int code)
{
    tag_value v;
    std::snprintf(v.failure.data(), v.failure.size(), "exception %02X", code & 0xFF);
    return v;
}

tag_value exchange_failure(const exchange_state& st)
{
    return tag_failure(st.last_error == health_error::no_reply ? "timeout" : "bad reply");
}
