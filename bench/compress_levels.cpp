// CPU and size of one batch compressed at each level, as gateway/cloud/compress.cpp does it
// (raw deflate, 32 KiB window, memLevel 8; one zstd frame from ZSTD_compress, which is given
// the input's size, so its tables are cut to fit the input). Not part of the build:
//     g++ -O2 -o compress_levels bench/compress_levels.cpp -lz -lzstd
//     compress_levels BATCH.json [REPEATS [METHOD LEVEL]]   (one method and level only)
// Prints per method and level: compressed bytes, CPU per batch (CLOCK_PROCESS_CPUTIME_ID over
// the repeats), input bytes per CPU second, and the memory the library asks for while it runs
// (zlib: the bytes its allocator was asked for; zstd: ZSTD_sizeof_CCtx after the call), and
// whether it decompresses to the input.
#include <zlib.h>
#include <zstd.h>

#ifdef FERROX_COMPRESS
#include "gateway/cloud/compress.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

double cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

size_t zlib_bytes = 0;  // asked of the allocator by the last deflate

voidpf counting_alloc(voidpf, uInt items, uInt size)
{
    zlib_bytes += size_t(items) * size;
    return std::calloc(items, size);
}

void counting_free(voidpf, voidpf p)
{
    std::free(p);
}

size_t deflate_raw(const std::string& in, int level, std::string& out)
{
    z_stream zs{};
    zs.zalloc = counting_alloc;
    zs.zfree = counting_free;
    zlib_bytes = 0;
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    out.resize(deflateBound(&zs, uLong(in.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const size_t n = zs.total_out;
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? n : 0;
}

bool inflate_check(const std::string& packed, size_t n, const std::string& want)
{
    std::string back(want.size(), '\0');
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK)
        return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = uInt(n);
    zs.next_out = reinterpret_cast<Bytef*>(back.data());
    zs.avail_out = uInt(back.size());
    const int rc = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    return rc == Z_STREAM_END && back == want;
}

size_t zstd_bytes = 0;  // ZSTD_sizeof_CCtx after the last call

// As ZSTD_compress does it (a context for the one call), so its size can be read.
size_t zstd_frame(const std::string& in, int level, std::string& out)
{
    out.resize(ZSTD_compressBound(in.size()));
    ZSTD_CCtx* cc = ZSTD_createCCtx();
    const size_t n = ZSTD_compressCCtx(cc, out.data(), out.size(), in.data(), in.size(), level);
    zstd_bytes = ZSTD_sizeof_CCtx(cc);
    ZSTD_freeCCtx(cc);
    return ZSTD_isError(n) ? 0 : n;
}

bool zstd_check(const std::string& packed, size_t n, const std::string& want)
{
    std::string back(want.size(), '\0');
    const size_t got = ZSTD_decompress(back.data(), back.size(), packed.data(), n);
    return !ZSTD_isError(got) && got == want.size() && back == want;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: compress_levels BATCH.json [REPEATS]\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f)
        return 2;
    std::string in;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        in.append(buf, n);
    std::fclose(f);
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 20;
    std::printf("input %zu bytes, %d repeats\n", in.size(), repeats);
    struct run {
        const char* method;
        int level;
    };
    const std::vector<run> runs = {{"deflate", 6}, {"deflate", 9}, {"zstd", 3},  {"zstd", 9},
                                   {"zstd", 12},   {"zstd", 15},   {"zstd", 17}, {"zstd", 19}};
    std::string out;
    for (const run& r : runs) {
        if (argc > 4 && (std::string(argv[3]) != r.method || std::atoi(argv[4]) != r.level))
            continue;
        const bool z = r.method[0] == 'z';
        size_t n = 0;
        const double t0 = cpu_s();
        for (int k = 0; k < repeats; ++k)
            n = z ? zstd_frame(in, r.level, out) : deflate_raw(in, r.level, out);
        const double per = (cpu_s() - t0) / repeats;
        const bool ok = n && (z ? zstd_check(out, n, in) : inflate_check(out, n, in));
        const size_t mem = z ? zstd_bytes : zlib_bytes;
        std::printf("%-7s %2d  %6zu B  %9.3f ms/batch  %8.2f MB/s  %5zu KiB  %s\n", r.method,
                    r.level, n, per * 1e3, double(in.size()) / per / 1e6, mem / 1024,
                    ok ? "ok" : "FAILED");
    }
#ifdef FERROX_COMPRESS
    for (compression c : {compression::deflate, compression::zstd}) {
        const char* name = c == compression::zstd ? "zstd" : "deflate";
        if (argc > 4 && (std::string(argv[3]) != "gateway" || std::string(argv[4]) != name))
            continue;
        const double t0 = cpu_s();
        bool framed = true;
        for (int k = 0; k < repeats; ++k)
            framed = frame_batch(c, in, out) && framed;
        const double per = (cpu_s() - t0) / repeats;
        const std::string body = out.substr(1);
        const bool ok = framed && (c == compression::zstd ? zstd_check(body, body.size(), in)
                                                          : inflate_check(body, body.size(), in));
        std::printf("gateway %-7s  %6zu B  %9.3f ms/batch  %8.2f MB/s  %s\n", name, out.size(),
                    per * 1e3, double(in.size()) / per / 1e6, ok ? "ok" : "FAILED");
    }
#endif
    return 0;
}
