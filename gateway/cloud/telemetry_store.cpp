// The store's rules and the spool's record format (no I/O here).
#include "gateway/cloud/telemetry_store.h"

#include <algorithm>
#include <array>

int store_push(plc_store& s, stored_payload p, size_t limit_bytes)
{
    int dropped = 0;
    // With a limit of 100, two waiting payloads of 40 and a new one of 50, the first is dropped
    // (130 > 100) and the second stays (90). Once waiting is empty the new payload is stored
    // regardless, so bytes can exceed the limit.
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

// Needs a non-empty waiting list. The byte count stays as it is because it covers both lists.
void store_take(plc_store& s, int mid)
{
    s.waiting.front().mid = mid;
    s.in_flight.push_back(std::move(s.waiting.front()));
    s.waiting.pop_front();
}

bool store_confirm(plc_store& s, int mid)
{
    // Searches by id, so confirmations may come in any order. A repeated one finds nothing and
    // changes no counter.
    auto it = std::find_if(s.in_flight.begin(), s.in_flight.end(),
                           [mid](const stored_payload& p) { return p.mid == mid; });
    if (it == s.in_flight.end())
        return false;
    s.bytes -= it->text.size();
    s.in_flight.erase(it);
    ++s.sent_total;
    return true;
}

void store_requeue(plc_store& s)
{
    // Moving from the back to the front keeps the order: in flight A, B and waiting C becomes B, C
    // and then A, B, C.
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
        // Bits are processed lowest first. Index 128 shifts down to 1 in seven steps, and the
        // eighth makes the entry 0xEDB88320.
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

// The caller guarantees four bytes from at. The uint8_t cast stops a negative char from spreading
// its sign into the higher bytes.
uint32_t get_le32(std::string_view b, size_t at)
{
    uint32_t v = 0;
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

spool_contents parse_spool(std::string_view bytes, size_t max_record)
{
    spool_contents out;
    size_t at = 0;
    // at never passes the end, so the subtraction cannot wrap. A 5-byte payload advances it by 13.
    while (bytes.size() - at >= 8) {
        uint32_t len = get_le32(bytes, at);
        uint32_t crc = get_le32(bytes, at + 4);
        // A zero length must stop the scan: the CRC-32 of no bytes is 0, so a run of zeros would
        // otherwise pass as valid empty records.
        if (len == 0 || len > max_record || bytes.size() - at - 8 < len)
            break;
        std::string_view payload = bytes.substr(at + 8, len);
        if (crc32_of(payload) != crc)
            break;
        out.payloads.emplace_back(payload);
        at += 8 + size_t(len);
    }
    out.good_bytes = at;
    out.tail_bytes = bytes.size() - at;
    return out;
}

std::string spool_file_name(std::string_view serial)
{
    std::string name;
    for (char c : serial) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
        name.push_back(keep ? c : '_');
    }
    // An empty serial becomes "_.spool".
    if (name.empty() || name == "." || name == "..")
        name = "_" + name;
    return name + ".spool";
}
