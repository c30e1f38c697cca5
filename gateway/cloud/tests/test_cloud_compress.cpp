// The compressed batch message: one byte naming the method, then data that decompresses to
// the very JSON (raw deflate without a zlib header, one zstd frame); none is the JSON.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

#include "gateway/cloud/compress.h"

namespace {

std::string inflate_raw(std::string_view in)
{
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

std::string unzstd(std::string_view in)
{
    unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
    EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
    EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
    std::string out(size_t(size), '\0');
    size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

std::string sample_batch(int cycles)
{
    std::string b = "{\"device\":\"dev1\",\"cycles\":[";
    for (int i = 0; i < cycles; ++i) {
        if (i)
            b += ',';
        b += "{\"serial\":\"S" + std::to_string(i % 6) + "\",\"payload\":{\"ts\":\"17976077" +
             std::to_string(10000 + i) + "\",\"values\":{\"tag.1\":" + std::to_string(i * 7 % 13) +
             ",\"tag.2\":true}}}";
    }
    return b + "]}";
}

TEST(CompressFraming, EachMethodDecodesToTheSameJson)
{
    for (int cycles : {0, 1, 36, 600}) {
        const std::string json = sample_batch(cycles);
        std::string none, d, z;
        ASSERT_TRUE(frame_batch(compression::none, json, none));
        EXPECT_EQ(none, json);
        EXPECT_EQ(none[0], '{');
        ASSERT_TRUE(frame_batch(compression::deflate, json, d));
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d[0], 'd');
        EXPECT_EQ(inflate_raw(std::string_view(d).substr(1)), json) << cycles;
        ASSERT_TRUE(frame_batch(compression::zstd, json, z));
        EXPECT_EQ(z[0], 'z');
        EXPECT_EQ(unzstd(std::string_view(z).substr(1)), json) << cycles;
        if (cycles >= 36) {
            EXPECT_LT(d.size() * 3, json.size()) << "repetitive telemetry compresses well";
            EXPECT_LT(z.size() * 3, json.size());
        }
    }
}

// A batch of batch_kb's largest size (1024 KiB) decodes within a 128 KiB window, so the
// router's tables stay small and a decoder holding only that much memory reads it.
TEST(CompressFraming, LargestBatchDecodesWithin128KiBWindow)
{
    const std::string json = sample_batch(12500);
    ASSERT_GT(json.size(), size_t(1000) * 1024);
    std::string z;
    ASSERT_TRUE(frame_batch(compression::zstd, json, z));
    ASSERT_EQ(z[0], 'z');
    ZSTD_DCtx* dc = ZSTD_createDCtx();
    ASSERT_NE(dc, nullptr);
    ASSERT_FALSE(ZSTD_isError(ZSTD_DCtx_setParameter(dc, ZSTD_d_windowLogMax, 17)));
    // Streaming into a smaller buffer, as a decoder with bounded memory reads it: given
    // room for the whole content, zstd decodes at once and does not check the window.
    std::string out;
    std::string chunk(64 * 1024, '\0');
    ZSTD_inBuffer in{z.data() + 1, z.size() - 1, 0};
    size_t rc = 1;
    for (int k = 0; k < 1000 && rc != 0 && !ZSTD_isError(rc); ++k) {
        ZSTD_outBuffer to{chunk.data(), chunk.size(), 0};
        rc = ZSTD_decompressStream(dc, &to, &in);
        out.append(chunk.data(), to.pos);
    }
    ZSTD_freeDCtx(dc);
    ASSERT_FALSE(ZSTD_isError(rc)) << ZSTD_getErrorName(rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(out, json);
}

TEST(CompressFraming, MethodNames)
{
    EXPECT_EQ(compression_named("none"), compression::none);
    EXPECT_EQ(compression_named("deflate"), compression::deflate);
    EXPECT_EQ(compression_named("zstd"), compression::zstd);
    for (const char* bad : {"", "gzip", "Zstd", "zstd ", "zlib"})
        EXPECT_FALSE(compression_named(bad)) << bad;
}

}  // namespace
