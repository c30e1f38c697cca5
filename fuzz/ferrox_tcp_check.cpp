// TCP reply check on arbitrary replies and read results; valid replies are decoded. A read
// result beyond the buffer is never valid, and a reply judged valid has both checksums of
// the frame behind its 6-byte prefix right, as summed here.
#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "gateway/ferrox/ferrox.h"

namespace {
constexpr long PREFIX = 6;

bool sums_close_behind_prefix(std::span<const uint8_t> reply, long length)
{
    if (length < PREFIX)
        return false;
    return ferrox_frame_sums_close(reply.subspan(PREFIX),
                                   static_cast<std::size_t>(length - PREFIX));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto in = split_fuzz_input(data, size);
    const long whole = static_cast<long>(in.buffer.size());
    const bool whole_valid = ferrox_tcp_response_is_valid(in.buffer, whole);
    fuzz_require(whole_valid == (whole >= 34 && sums_close_behind_prefix(in.buffer, whole)));
    if (whole_valid) {
        for (int type : {1, 3, 5, 7, 16, 4})
            decode_ferrox_value(type, in.buffer.subspan(30));
    }
    const bool claimed_valid = ferrox_tcp_response_is_valid(in.buffer, in.claimed_length);
    if (in.claimed_length > whole || in.claimed_length < 34)
        fuzz_require(!claimed_valid);
    else  // inside the buffer the checksums alone decide
        fuzz_require(claimed_valid == sums_close_behind_prefix(in.buffer, in.claimed_length));
    return 0;
}
