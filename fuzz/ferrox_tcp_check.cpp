// TCP reply check on arbitrary replies and read results; valid replies are decoded.
#include "fuzz/fuzz_input.h"
#include "gateway/ferrox/ferrox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto in = split_fuzz_input(data, size);
    if (ferrox_tcp_response_is_valid(in.buffer, static_cast<long>(in.buffer.size())))
        for (int type : {1, 3, 5, 7, 16, 4})
            decode_ferrox_value(type, in.buffer.subspan(30));
    ferrox_tcp_response_is_valid(in.buffer, in.claimed_length);
    return 0;
}
