// Compressed batch messages (compress.h).
#include "gateway/cloud/compress.h"

#include <zlib.h>
#include <zstd.h>

namespace {

// Level 6 and a 32 KiB window: zlib's default, about 256 KiB of memory while it runs.
bool deflate_raw(std::string_view in, std::string& out)
{
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    std::string buf(1 + deflateBound(&zs, uLong(in.size())), '\0');
    buf[0] = 'd';
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf.data() + 1);
    zs.avail_out = uInt(buf.size() - 1);
    const int rc = deflate(&zs, Z_FINISH);
    const size_t n = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        return false;
    buf.resize(1 + n);
    out = std::move(buf);
    return true;
}

// Level 3 (zstd's default); the frame carries the content size.
bool zstd_frame(std::string_view in, std::string& out)
{
    std::string buf(1 + ZSTD_compressBound(in.size()), '\0');
    buf[0] = 'z';
    const size_t n = ZSTD_compress(buf.data() + 1, buf.size() - 1, in.data(), in.size(), 3);
    if (ZSTD_isError(n))
        return false;
    buf.resize(1 + n);
    out = std::move(buf);
    return true;
}

}  // namespace

std::optional<compression> compression_named(std::string_view word)
{
    if (word == "none")
        return compression::none;
    if (word == "deflate")
        return compression::deflate;
    if (word == "zstd")
        return compression::zstd;
    return std::nullopt;
}

bool frame_batch(compression c, std::string_view json, std::string& out)
{
    switch (c) {
        case compression::deflate:
            return deflate_raw(json, out);
        case compression::zstd:
            return zstd_frame(json, out);
        case compression::none:
            break;
    }
    out.assign(json);
    return true;
}
