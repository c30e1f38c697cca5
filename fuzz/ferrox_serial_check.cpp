// Serial reply check on arbitrary replies and claimed lengths; valid replies are decoded as
// every operand type, as the poller would.
#include "fuzz/fuzz_input.h"
#include "gateway/ferrox/ferrox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto in = split_fuzz_input(data, size);
    // The reply exactly as read: the whole buffer.
    if (ferrox_serial_response_is_valid(in.buffer, static_cast<long>(in.buffer.size())))
        for (int type : {1, 3, 5, 7, 16, 2})
            decode_ferrox_value(type, in.buffer.subspan(24));
    ferrox_serial_response_is_valid(in.buffer, in.claimed_length);
    return 0;
}
