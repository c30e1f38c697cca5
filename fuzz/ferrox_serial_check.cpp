// Serial reply check on arbitrary replies and claimed lengths; valid replies are decoded as
// every operand type, as the poller would. A length beyond the buffer is never valid, and a
// reply judged valid has both checksums right, as summed here.
#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "gateway/ferrox/ferrox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto in = split_fuzz_input(data, size);
    // The reply exactly as read: the whole buffer.
    const long whole = static_cast<long>(in.buffer.size());
    const bool whole_valid = ferrox_serial_response_is_valid(in.buffer, whole);
    fuzz_require(whole_valid == ferrox_frame_sums_close(in.buffer, in.buffer.size()));
    if (whole_valid) {
        for (int type : {1, 3, 5, 7, 16, 2})
            decode_ferrox_value(type, in.buffer.subspan(24));
    }
    const bool claimed_valid = ferrox_serial_response_is_valid(in.buffer, in.claimed_length);
    if (in.claimed_length > whole || in.claimed_length < 28)
        fuzz_require(!claimed_valid);
    else  // inside the buffer the checksums alone decide
        fuzz_require(claimed_valid == ferrox_frame_sums_close(
                                          in.buffer, static_cast<std::size_t>(in.claimed_length)));
    return 0;
}
