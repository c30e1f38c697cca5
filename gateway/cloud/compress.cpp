// Compressed batch messages (compress.h).
#include "gateway/cloud/compress.h"

#include <zlib.h>
#include <zstd.h>

#include <memory>

namespace {

// Level 9 and a 32 KiB window: about 256 KiB of memory while it runs, as at zlib's default
// level 6, and 6 % smaller batches of the test plant for 2.5 times its CPU (docs/formats.md).
constexpr int deflate_level = 9;

bool deflate_raw(std::string_view in, std::string& out)
{
    z_stream zs{};
    if (deflateInit2(&zs, deflate_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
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

// Level 15: a third smaller than level 3 on batches of the test plant, the smallest of the
// levels tried (16-18 gain 1 %, 19 loses), for about 40 times level 3's instructions: an
// estimated 0.1-0.3 s a 40 KB batch on a 580 MHz router (docs/formats.md). Its tables are
// cut to a 128 KiB window: zstd sizes them by the input (known here, and carried in the
// frame), so a batch under 128 KiB gets what it would anyway, and a larger one (batch_kb up
// to 1024) about 2 MiB instead of 17; a batch repeats itself within a few cycles, far inside
// the window.
constexpr int zstd_level = 15;
constexpr int zstd_window_log = 17;

bool zstd_frame(std::string_view in, std::string& out)
{
    struct cctx_free {
        void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
    };
    std::unique_ptr<ZSTD_CCtx, cctx_free> cc(ZSTD_createCCtx());
    if (!cc ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cc.get(), ZSTD_c_compressionLevel, zstd_level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cc.get(), ZSTD_c_windowLog, zstd_window_log)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cc.get(), ZSTD_c_hashLog, zstd_window_log)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cc.get(), ZSTD_c_chainLog, zstd_window_log + 1)))
        return false;
    std::string buf(1 + ZSTD_compressBound(in.size()), '\0');
    buf[0] = 'z';
    const size_t n = ZSTD_compress2(cc.get(), buf.data() + 1, buf.size() - 1, in.data(), in.size());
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
