// The store's rules and the spool's record format (no I/O here).
#include "gateway/cloud/telemetry_store.h"

#include <algorithm>
#include <array>

// Keeps a bounded queue of payloads per PLC and converts payloads to and from checksummed bytes
// for the spool file. A payload enters the waiting list, moves to the in-flight list when taken,
// and leaves on confirmation or goes back to waiting on a requeue. The byte count spans both
// lists, so it changes only when a payload is added, dropped or confirmed. The spool half builds
// headers and records, and its parsers accept only what passes the length and CRC checks. Nothing
// here locks, so callers must hold the store's mutex.
int store_push(plc_store& s, stored_payload p, size_t limit_bytes)
{
    int dropped = 0;
    // Only waiting payloads can make room. Once none is left the new one is stored even over the
    // limit: with limit 100, 90 bytes in flight and a 20-byte payload, the store ends at 110.
    while (!s.waiting.empty() && s.bytes + p.text.size() > limit_bytes) {
        s.bytes -= s.waiting.front().text.size();
        s.waiting.pop_front();
        ++dropped;
    }
    s.bytes += p.text.size();
    s.waiting.push_back(std::move(p));
    s.dropped += dropped;
    ++s.stored_total;
    s.dropped_total += static_cast<uint64_t>(dropped);
    return dropped;
}

// The waiting list must not be empty, as front() is undefined on an empty deque.
void store_take(plc_store& s, int mid)
{
    s.waiting.front().mid = mid;
    s.in_flight.push_back(std::move(s.waiting.front()));
    s.waiting.pop_front();
}

bool store_confirm(plc_store& s, int mid)
{
    auto it = std::find_if(s.in_flight.begin(), s.in_flight.end(),
                           [mid](const stored_payload& p) { return p.mid == mid; });
    if (it == s.in_flight.end())
        return false;
    // The size is read before erase() invalidates the iterator.
    s.bytes -= it->text.size();
    s.in_flight.erase(it);
    ++s.sent_total;
    return true;
}

void store_requeue(plc_store& s)
{
    // Going from the newest in-flight payload to the oldest keeps the order: A, B in flight and C
    // waiting become B, C and then A, B, C.
    while (!s.in_flight.empty()) {
        s.in_flight.back().mid = 0;
        s.waiting.push_front(std::move(s.in_flight.back()));
        s.in_flight.pop_back();
    }
}

std::vector<std::string> store_contents(const plc_store& s)
{
    std::vector<std::string> out;
    for (const auto& p : s.in_flight)
        out.push_back(p.text);
    for (const auto& p : s.waiting)
        out.push_back(p.text);
    return out;
}

namespace {

std::array<uint32_t, 256> crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

void put_le32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

uint32_t get_le32(std::string_view b, size_t at)
{
    uint32_t v = 0;
    // Without the uint8_t cast a signed char such as 0x80 would sign-extend and set all the higher
    // bits.
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
    return v;
}

}  // namespace

uint32_t crc32_of(std::string_view bytes)
{
    static const std::array<uint32_t, 256> table = crc_table();
    uint32_t c = 0xffffffffu;
    for (char ch : bytes)
        c = table[(c ^ uint8_t(ch)) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

std::string spool_record(std::string_view payload)
{
    std::string out;
    out.reserve(payload.size() + 8);
    put_le32(out, uint32_t(payload.size()));
    put_le32(out, crc32_of(payload));
    out.append(payload);
    return out;
}

namespace {

constexpr char spool_magic[4] = {'F', 'X', 'S', 'P'};
constexpr uint32_t spool_version = 2;

void put_le64(std::string& out, uint64_t v)
{
    put_le32(out, uint32_t(v));
    put_le32(out, uint32_t(v >> 32));
}

bool record_at(std::string_view bytes, size_t at, size_t max_record, uint32_t& len)
{
    // Needs at <= bytes.size(), or the unsigned subtraction wraps.
    if (bytes.size() - at < 8)
        return false;
    len = get_le32(bytes, at);
    // Length 0 is refused because the CRC of no bytes is 0, so eight zero bytes would otherwise
    // pass as a record.
    if (len == 0 || len > max_record || bytes.size() - at - 8 < len)
        return false;
    return crc32_of(bytes.substr(at + 8, len)) == get_le32(bytes, at + 4);
}

bool plain_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string spool_mark_bytes(uint64_t mark)
{
    std::string m;
    put_le64(m, mark);
    // The CRC is computed before put_le32 appends, so it covers just the eight mark bytes.
    put_le32(m, crc32_of(m));
    return m;
}

size_t spool_header_size(std::string_view serial)
{
    // A 5-byte serial gives 8 + 12 + 4 + 5 + 4 = 33.
    return spool_mark_at + 12 + 4 + serial.size() + 4;
}

std::string spool_header(std::string_view serial, uint64_t mark)
{
    std::string h(spool_magic, sizeof spool_magic);
    put_le32(h, spool_version);
    h += spool_mark_bytes(mark);
    std::string id;
    put_le32(id, uint32_t(serial.size()));
    id.append(serial);
    h += id;
    put_le32(h, crc32_of(id));
    return h;
}

bool spool_has_header(std::string_view bytes)
{
    return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view(spool_magic, 4);
}

spool_header_fields parse_spool_header(std::string_view b)
{
    spool_header_fields h;
    const size_t id_at = spool_mark_at + 12;
    if (!spool_has_header(b) || b.size() < id_at + 4 || get_le32(b, 4) != spool_version)
        return h;
    uint32_t n = get_le32(b, id_at);
    if (n > spool_max_serial || b.size() - id_at - 4 < size_t(n) + 4)
        return h;
    if (crc32_of(b.substr(id_at, 4 + n)) != get_le32(b, id_at + 4 + n))
        return h;
    // A damaged mark clears only mark_ok; the serial and size stay usable.
    h.ok = true;
    h.serial = std::string(b.substr(id_at + 4, n));
    h.size = id_at + 4 + n + 4;
    h.mark = uint64_t(get_le32(b, spool_mark_at)) | uint64_t(get_le32(b, spool_mark_at + 4)) << 32;
    h.mark_ok = crc32_of(b.substr(spool_mark_at, 8)) == get_le32(b, spool_mark_at + 8);
    return h;
}

spool_contents parse_spool(std::string_view bytes, size_t max_record, size_t from)
{
    spool_contents out;
    // A start past the end is clamped and yields an empty result.
    size_t at = std::min(from, bytes.size());
    bool in_skip = false;
    while (at < bytes.size()) {
        uint32_t len = 0;
        if (!record_at(bytes, at, max_record, len)) {
            // Counts a run once: three bad bytes before a good record give skipped 3, skips 1.
            out.skips += in_skip ? 0 : 1;
            in_skip = true;
            ++out.skipped;
            ++at;
            continue;
        }
        in_skip = false;
        out.payloads.emplace_back(bytes.substr(at + 8, len));
        out.offsets.push_back(at);
        at += 8 + size_t(len);
    }
    return out;
}

std::string spool_file_name(std::string_view serial)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    for (char c : serial) {
        if (plain_byte(c)) {
            name.push_back(c);
            continue;
        }
        name.push_back('%');
        name.push_back(hex[uint8_t(c) >> 4]);
        name.push_back(hex[uint8_t(c) & 15]);
    }
    if (name.size() > 200) {  // NAME_MAX is 255, and ".spool.new" follows
        // The escaped form always has a hex digit after "%", so "%%" cannot clash with it.
        name = "%%";
        for (char c : serial) {
            name.push_back(hex[uint8_t(c) >> 4]);
            name.push_back(hex[uint8_t(c) & 15]);
        }
    }
    return name + ".spool";
}

// Lossy: "A/1" and "A_1" both give "A_1.spool".
std::string old_spool_file_name(std::string_view serial)
{
    std::string name;
    for (char c : serial) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
        name.push_back(keep ? c : '_');
    }
    if (name.empty() || name == "." || name == "..")
        name = "_" + name;
    return name + ".spool";
}
