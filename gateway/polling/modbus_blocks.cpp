/*
 * Reads a PLC's due tags and alerts in blocks and spreads each block's result over its items.
 * read_in_blocks collects the items and has them planned into blocks; read_block exchanges one
 * block and, when it is refused, calls itself on smaller ones; settle_item stores each outcome in
 * cycle_reads. The transports differ only in the block_way table handed in. From block data, a
 * complete one-item reply is rebuilt for each item, so the decoders of single reads serve
 * unchanged. cycle_reads::reset must come first, because its due flags decide what is collected.
 */
#include "gateway/polling/modbus_blocks.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "gateway/modbus/modbus.h"
#include "gateway/polling/exchange.h"
#include "gateway/polling/modbus_tcp_reply.h"
#include "gateway/polling/modbus_values.h"
#include "platform/log/log.h"

namespace {

constexpr int EXCEPTION_FRAME = 5;   // RTU: unit, function | 0x80, code, CRC
constexpr int RTU_DATA_OFFSET = 3;   // unit, function, byte count
constexpr int TCP_DATA_OFFSET = 9;   // MBAP, function, byte count
constexpr int MAX_FRAME_READS = 16;  // receives completing one TCP frame at most

// The refusals that ask for a smaller read: illegal function, address, value, device failure.
bool refuses_block(uint8_t code)
{
    // Any other code, such as 6, counts as no usable answer: the exchange then ends as
    // answer::none, and read_block probes a single item before it splits anything.
    return code >= 1 && code <= 4;
}

// none covers a damaged or unexpected reply as well as silence; refused is kept for an exception
// that refuses_block accepts.
enum class answer { data, refused, none };

// One block's exchange, by transport.
struct block_way {
    // On answer::data, `data` is a view into `reply`, so the buffer must outlive it. On the other
    // two answers `fault` is set and `data` is left alone.
    answer (*exchange)(const plc_config& plc, exchange_state& st, int fd, const modbus_block& b,
                       std::span<uint8_t> reply, std::span<const uint8_t>& data,
                       modbus_reply_fault& fault);
    long (*item_reply)(int unit, int function, std::span<const uint8_t> data,
                       std::span<uint8_t> frame);
    tag_value (*tag_value_of)(const tag_config& tag, std::span<const uint8_t> reply, long n);
    alert_bit (*alert_bit_of)(const alert_config& alert, std::span<const uint8_t> reply, long n);
    // The part of read_block's buffer that the transport may fill.
    std::size_t reply_size;
};

// A refusal is a reply, not a lost one: the PLC is there, the way to it is sound.
void note_refusal(exchange_state& st)
{
    ++st.failed_exchanges;
    st.last_error = health_error::bad_reply;
}

// ---- RTU ----

bool crc_matches(std::span<const uint8_t> frame)
{
    // The CRC travels low byte first. The frame must hold at least its two CRC bytes, which both
    // callers ensure by checking the received length before they cut the frame.
    const uint16_t crc = modbus_crc16(frame.first(frame.size() - 2));
    return (crc & 0xFF) == frame[frame.size() - 2] && (crc >> 8) == frame[frame.size() - 1];
}

// The expected unit, function and data byte count travel in the check's one argument.
int rtu_check_arg(int unit, int function, int bytes)
{
    // Bits 0 to 15 hold the byte count, 16 to 19 the function and 20 to 27 the unit. Unit 17,
    // function 3 and 20 bytes give 0x1130014. A function above 15 would spill into the unit.
    return (unit & 0xFF) << 20 | function << 16 | bytes;
}

bool rtu_is_refusal(std::span<const uint8_t> reply, long n, int function)
{
    // The length test has to come first, as the bytes behind it are stale or zero in a shorter
    // reply.
    return n >= EXCEPTION_FRAME && reply[1] == (function | 0x80) &&
           crc_matches(reply.first(EXCEPTION_FRAME)) && refuses_block(reply[2]);
}

bool rtu_is_data(std::span<const uint8_t> reply, long n, int unit, int function, int bytes)
{
    // A data reply has the same five bytes around its data as a whole refusal has: unit, function,
    // byte count and two CRC bytes. 20 data bytes thus make a frame of 25.
    const long frame = EXCEPTION_FRAME + bytes;
    // The comparison with reply.size() keeps first() within the buffer when the expected frame is
    // larger than the room given.
    return n >= frame && static_cast<std::size_t>(frame) <= reply.size() &&
           reply[0] == (unit & 0xFF) && reply[1] == function && reply[2] == bytes &&
           crc_matches(reply.first(static_cast<std::size_t>(frame)));
}

// A refusal ends the attempts as a valid reply does.
bool rtu_block_answered(std::span<const uint8_t> reply, long n, int arg)
{
    // Undoes rtu_check_arg: 0x1130014 gives function 3 here, then unit 17 and 20 bytes below.
    const int function = (arg >> 16) & 0xF;
    return rtu_is_refusal(reply, n, function) ||
           rtu_is_data(reply, n, arg >> 20, function, arg & 0xFFFF);
}

// Gathers up to the length of a refusal first, so that one ends the wait at once; then the
// rest of the data reply.
int gather_rtu_block(int fd, std::span<uint8_t> reply, const serial_timing& timing, int expected)
{
    int n = gather_serial_reply(fd, reply, timing, EXCEPTION_FRAME, false);
    // reply[1] is looked at only once five bytes are in. A set high bit marks an exception, after
    // which no more bytes are due; waiting for the full data length would only run into the
    // time-out.
    if (n < EXCEPTION_FRAME || (reply[1] & 0x80) != 0 || n >= expected)
        return n;
    // Continues behind the bytes already held and asks only for the remainder: with 25 expected
    // and 5 in hand, 20 more. The sum is the length counted from reply[0].
    return n + gather_serial_reply(fd, reply.subspan(static_cast<std::size_t>(n)), timing,
                                   expected - n, false);
}

answer rtu_exchange(const plc_config& plc, exchange_state& st, int fd, const modbus_block& b,
                    std::span<uint8_t> reply, std::span<const uint8_t>& data,
                    modbus_reply_fault& fault)
{
    std::array<uint8_t, MODBUS_RTU_READ_SIZE> req{};
    build_modbus_rtu_read(req, b.unit, b.function, b.address, b.quantity);
    FLOG(2, "Modbus serial block request formed: function %d, address %d, quantity %d\n",
         b.function, b.address, b.quantity);
    const int bytes = modbus_read_data_bytes(b.function, b.quantity);
    serial_attempts how;
    long longest = 0;
    long last = 0;
    // serial_exchange reports through these pointers to locals, which are read again below when no
    // attempt succeeded.
    how.longest = &longest;
    how.last = &last;
    how.job = serial_job::modbus_tag;
    how.expected = EXCEPTION_FRAME + bytes;
    // The check and its argument go together: rtu_block_answered can unpack only what
    // rtu_check_arg packed.
    how.valid = rtu_block_answered;
    how.valid_arg = rtu_check_arg(b.unit, b.function, bytes);
    how.frame_silence = true;
    how.gather = gather_rtu_block;
    const long n = serial_exchange(plc, fd, req, reply, how);
    // A reply the check accepted may be data or a refusal, so the data test is repeated to tell
    // them apart. What remains with n >= 0 is the refusal, whose code is in reply[2].
    if (n >= 0 && rtu_is_data(reply, n, b.unit, b.function, bytes)) {
        note_reply(st, n, true);
        data = std::span<const uint8_t>(reply).subspan(RTU_DATA_OFFSET,
                                                       static_cast<std::size_t>(bytes));
        return answer::data;
    }
    if (n >= 0) {
        note_refusal(st);
        fault = modbus_reply_fault{modbus_fault::exception, reply[2]};
        FLOG(2, "Modbus serial block refused, exception %d\n", reply[2]);
        return answer::refused;
    }
    // The two lengths serve different ends: the longest reply goes into the exchange state, while
    // the fault is judged from the last one.
    note_reply(st, longest, false);
    log_serial_reply_invalid();
    fault = modbus_rtu_read_fault(reply, last, b.function, EXCEPTION_FRAME + bytes);
    return answer::none;
}

// ---- TCP ----

// read_modbus_tcp_reply returns once the header matches; a long reply may still be on its way.
long complete_tcp_frame(int sock, std::span<uint8_t> reply, long have)
{
    // With fewer than eight bytes the header is not complete, so no frame size is worked out and
    // the caller's length check rejects the fragment.
    if (have < 8)
        return have;
    const long frame = modbus_tcp_frame_size(reply);
    // Three limits end the loop: the number of receives, the frame's own size and the room in the
    // buffer. The first keeps a peer that sends a byte at a time from holding up the cycle.
    for (int i = 0;
         i < MAX_FRAME_READS && have < frame && static_cast<std::size_t>(have) < reply.size();
         ++i) {
        const long n =
            recv(sock, reply.data() + have, reply.size() - static_cast<std::size_t>(have), 0);
        // A closed connection, a time-out or an error ends the gathering. The short length is
        // returned as it is and fails the length test in tcp_exchange.
        if (n <= 0)
            break;
        have += n;
    }
    return have;
}

answer tcp_exchange(const plc_config&, exchange_state& st, int sock, const modbus_block& b,
                    std::span<uint8_t> reply, std::span<const uint8_t>& data,
                    modbus_reply_fault& fault)
{
    std::array<uint8_t, MODBUS_TCP_READ_SIZE> req{};
    // A new identifier for each exchange, split and probe reads included, lets a late reply to an
    // earlier request be told from this one's.
    const uint16_t transaction = ++st.running_transaction;
    build_modbus_tcp_read(req, transaction, b.unit, b.function, b.address, b.quantity);
    FLOG(4, "Polling modbus block: function %d, address %d, quantity %d\n", b.function, b.address,
         b.quantity);
    // Must stay ahead of the send: draining afterwards could throw away the reply being waited
    // for.
    drain_socket(sock);
    send_request(sock, req, sent_to::socket);
    long n = read_modbus_tcp_reply(sock, reply, modbus_tcp_expect_for(req));
    n = complete_tcp_frame(sock, reply, n);
    FLOG(2, "server response length : [n=%d]\n", static_cast<int>(n));
    const int bytes = modbus_read_data_bytes(b.function, b.quantity);
    // An exception reply is nine bytes long, the same as the offset of the data: reply[7] is the
    // function with its high bit set and reply[8] the code in place of the byte count.
    if (n >= TCP_DATA_OFFSET && reply[7] == (b.function | 0x80) && refuses_block(reply[8])) {
        note_refusal(st);
        fault = modbus_reply_fault{modbus_fault::exception, reply[8]};
        FLOG(2, "Modbus TCP block refused, exception %d\n", reply[8]);
        return answer::refused;
    }
    // The whole frame must be in, since `data` is cut from it without a further check. Ten
    // registers need 9 + 20 = 29 bytes.
    const bool valid = n >= TCP_DATA_OFFSET + bytes && reply[7] == b.function && reply[8] == bytes;
    note_reply(st, n, valid);
    if (!valid) {
        log_tcp_reply_invalid();
        fault = modbus_tcp_read_fault(reply, n, b.function);
        return answer::none;
    }
    FLOG(2, "Modbus response valid\n");
    data =
        std::span<const uint8_t>(reply).subspan(TCP_DATA_OFFSET, static_cast<std::size_t>(bytes));
    return answer::data;
}

// ---- The blocks of one cycle ----

struct block_plan {
    // Items stay in the order they were added, and `source` runs parallel to them.
    std::array<modbus_read_item, MAX_BLOCK_ITEMS> items{};
    std::array<int, MAX_BLOCK_ITEMS> source{};  // tag index, or -1 - alert index
    // Item indexes as arranged by the planner. A block's first and count are positions in this
    // array, not in `items`.
    std::array<uint16_t, MAX_BLOCK_ITEMS> order{};
    std::array<modbus_block, MAX_BLOCK_ITEMS> blocks{};
    int count = 0;

    std::span<const modbus_read_item> item_view() const
    {
        return std::span(items).first(static_cast<std::size_t>(count));
    }
    std::span<const uint16_t> order_view() const
    {
        return std::span(order).first(static_cast<std::size_t>(count));
    }
};

// Holds references only, to the caller's objects and to the plan on read_in_blocks's stack, so it
// must not outlive that call.
struct block_run {
    const plc_config& plc;
    exchange_state& st;
    int fd;
    const block_way& way;
    const block_plan& plan;
    cycle_reads& reads;
};

// The item's value, decoded from its own reply as it would have come alone; when the block
// gave no data, the failure its own read would have had (`fault`).
void settle_item(block_run& r, const modbus_block& b, int k, std::span<const uint8_t> data,
                 const modbus_reply_fault& fault)
{
    // Two steps lead from the block to the result: position k gives the item's index, and that
    // index gives the tag or alert it came from.
    const int i = r.plan.order[static_cast<std::size_t>(k)];
    const int source = r.plan.source[static_cast<std::size_t>(i)];
    const modbus_read_item& item = r.plan.items[static_cast<std::size_t>(i)];
    std::array<uint8_t, MODBUS_TCP_FRAME_MAX> own{};
    std::array<uint8_t, MODBUS_TCP_FRAME_MAX + 2> frame{};
    // Stays 0 without block data, which selects the failure branch for tags and the empty
    // alert_bit for alerts below.
    long n = 0;
    if (!data.empty()) {
        const int bytes = item_data_of(b, item, data, own);
        n = r.way.item_reply(item.unit, item.function,
                             std::span<const uint8_t>(own).first(static_cast<std::size_t>(bytes)),
                             frame);
    }
    if (source >= 0) {
        const auto t = static_cast<std::size_t>(source);
        // Set for failures too: done means that the block reads settled this tag, not that it has
        // a value.
        r.reads.tag_done[t] = true;
        r.reads.tag_values[t] =
            n > 0 ? r.way.tag_value_of(*r.plc.tags[t], frame, n) : modbus_read_failure(fault);
    } else {
        // Reverses -1 - i: a source of -3 is alert 2.
        const auto a = static_cast<std::size_t>(-1 - source);
        r.reads.alert_done[a] = true;
        r.reads.alert_bits[a] =
            n > 0 ? r.way.alert_bit_of(*r.plc.alarm_tags[a], frame, n) : alert_bit{};
    }
}

void settle_block(block_run& r, const modbus_block& b, std::span<const uint8_t> data,
                  const modbus_reply_fault& fault)
{
    for (int k = b.first; k < b.first + b.count; ++k)
        settle_item(r, b, k, data, fault);
}

answer exchange_block(block_run& r, const modbus_block& b, std::span<uint8_t> reply,
                      std::span<const uint8_t>& data, modbus_reply_fault& fault)
{
    return r.way.exchange(r.plc, r.st, r.fd, b, reply, data, fault);
}

// Settles every item of the block, by one exchange or by recursion. A block of one item is settled
// whatever the answer, as nothing is left to split; that ends the recursion.
void read_block(block_run& r, const modbus_block& b)
{
    std::array<uint8_t, MODBUS_TCP_FRAME_MAX> reply{};
    std::span<const uint8_t> data;
    modbus_reply_fault fault;
    const answer a = exchange_block(r, b, std::span(reply).first(r.way.reply_size), data, fault);
    if (a == answer::data || b.count == 1) {
        // Passing an empty span for anything but data makes settle_item record the failure.
        settle_block(r, b, a == answer::data ? data : std::span<const uint8_t>(), fault);
        return;
    }
    const auto items = r.plan.item_view();
    const auto order = r.plan.order_view();
    if (a == answer::none) {
        // The PLC may be away: a block is split only when its first item alone is answered.
        const modbus_block first = modbus_block_of(items, order, b.first, 1);
        std::span<const uint8_t> own;
        // The probe only shows that the PLC answers; its data are dropped and the item is read
        // again with its half. When the probe fails too, its own fault replaces the block's and
        // goes to all the items. This keeps an absent PLC from costing a time-out for every split.
        if (exchange_block(r, first, std::span(reply).first(r.way.reply_size), own, fault) !=
            answer::data) {
            settle_block(r, b, {}, fault);  // as each item's own read would have failed
            return;
        }
    }
    // k is the position in `order` where the second half starts, or negative when the block cannot
    // be cut.
    const int k = modbus_block_split(items, order, b);
    if (k < 0) {
        // Every item starts at one address: each is read alone this cycle.
        for (int j = b.first; j < b.first + b.count; ++j)
            read_block(r, modbus_block_of(items, order, j, 1));
        return;
    }
    const int at = items[order[static_cast<std::size_t>(k)]].address;
    // The cuts are given to plan_modbus_blocks in later cycles, so the refused range is not asked
    // for whole again. The message appears only when add reports true.
    if (r.st.block_cuts.add(modbus_cut{b.unit, b.function, at}))
        FLOG(0,
             "FERROX: PLC [%s] refused the block read of unit %d, function %d, addresses %d to "
             "%d; split at %d from now on\n",
             text_or_empty(r.plc.name), b.unit, b.function, b.address, b.address + b.quantity - 1,
             at);
    // With first 4, count 6 and k 7, the halves are positions 4 to 6 and 7 to 9. Each may be
    // refused and split in turn.
    read_block(r, modbus_block_of(items, order, b.first, k - b.first));
    read_block(r, modbus_block_of(items, order, k, b.first + b.count - k));
}

void add_item(block_plan& plan, const modbus_read_item& item, int source)
{
    // There is no bound check here: the arrays suffice as long as the PLC's counts stay within
    // MAX_TAGS and MAX_ALARM_TAGS.
    const auto i = static_cast<std::size_t>(plan.count++);
    plan.items[i] = item;
    plan.source[i] = source;
}

void read_in_blocks(const plc_config& plc, exchange_state& st, int fd, const block_way& way,
                    cycle_reads& reads)
{
    block_plan plan;
    if (reads.tags)
        for (int i = 0; i < plc.tag_count; ++i) {
            const tag_config& tag = *plc.tags[static_cast<std::size_t>(i)];
            // A tag without a read function joins no block, and its tag_done stays as reset left
            // it.
            if (modbus_is_read_function(tag.read_function))
                add_item(plan,
                         {plc.modbus_device_id, tag.read_function, tag.address,
                          modbus_tag_registers(tag)},
                         i);
        }
    if (reads.alerts)
        for (int i = 0; i < plc.alarm_tag_count; ++i) {
            const alert_config& alert = *plc.alarm_tags[static_cast<std::size_t>(i)];
            // An alert's data_type serves as its function code, and it reads a single coil or
            // register. Sources of -1 and below keep alert 0 apart from tag 0.
            if (modbus_is_read_function(alert.data_type))
                add_item(plan, {plc.modbus_device_id, alert.data_type, alert.address, 1}, -1 - i);
        }
    if (plan.count == 0)
        return;
    const int blocks = plan_modbus_blocks(plan.item_view(), plc.block_gap, st.block_cuts.view(),
                                          plan.order, plan.blocks);
    FLOG(4, "%d reads in %d blocks\n", plan.count, blocks);
    block_run run{plc, st, fd, way, plan, reads};
    for (int b = 0; b < blocks; ++b)
        read_block(run, plan.blocks[static_cast<std::size_t>(b)]);
}

const block_way rtu_way{rtu_exchange, rtu_item_reply, rtu_tag_value, rtu_alert_bit,
                        MODBUS_RTU_FRAME_MAX};
const block_way tcp_way{tcp_exchange, tcp_item_reply, tcp_tag_value, tcp_alert_bit,
                        MODBUS_TCP_FRAME_MAX};

}  // namespace

// Values from the previous cycle are left in place, so tag_values and alert_bits mean something
// only where the matching done flag is set.
void cycle_reads::reset(bool tags_due, bool alerts_due)
{
    tags = tags_due;
    alerts = alerts_due;
    tag_done.fill(false);
    alert_done.fill(false);
}

void read_rtu_blocks(const plc_config& plc, exchange_state& st, int fd, cycle_reads& reads)
{
    read_in_blocks(plc, st, fd, rtu_way, reads);
}

void read_tcp_blocks(const plc_config& plc, exchange_state& st, int sock, cycle_reads& reads)
{
    read_in_blocks(plc, st, sock, tcp_way, reads);
}

int item_data_of(const modbus_block& b, const modbus_read_item& item,
                 std::span<const uint8_t> block_data, std::span<uint8_t> out)
{
    const int bytes = modbus_read_data_bytes(item.function, item.quantity);
    // Counts bits for functions 1 and 2, and registers for the others.
    const int offset = item.address - b.address;
    if (item.function == 1 || item.function == 2) {
        // The loop only sets bits, so the bytes must be cleared first; this also leaves the unused
        // high bits of the last byte at zero.
        std::fill(out.begin(), out.begin() + bytes, 0);
        for (int k = 0; k < item.quantity; ++k) {
            // For a block at 100 and an item at 109, k = 0 is bit 9: bit 1 of byte 1 in the block,
            // stored as bit 0 of out[0]. Bits beyond the block's data read as 0.
            const int bit = offset + k;
            const auto byte = static_cast<std::size_t>(bit / 8);
            if (byte < block_data.size() && ((block_data[byte] >> (bit % 8)) & 1) != 0)
                out[static_cast<std::size_t>(k / 8)] |= static_cast<uint8_t>(1 << (k % 8));
        }
        return bytes;
    }
    for (int k = 0; k < bytes; ++k) {
        // Two bytes per register: in a block at 100, an item at 103 starts at byte 6. The
        // high-first byte order is kept.
        const auto from = static_cast<std::size_t>(2 * offset + k);
        out[static_cast<std::size_t>(k)] = from < block_data.size() ? block_data[from] : 0;
    }
    return bytes;
}

long rtu_item_reply(int unit, int function, std::span<const uint8_t> data, std::span<uint8_t> frame)
{
    // `frame` needs room for the data and five bytes more, and the byte count limits the data to
    // 255.
    frame[0] = static_cast<uint8_t>(unit & 0xFF);
    frame[1] = static_cast<uint8_t>(function);
    frame[2] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), frame.begin() + RTU_DATA_OFFSET);
    const std::size_t body = RTU_DATA_OFFSET + data.size();
    // Covers header and data, so it must follow the copy. With four data bytes the body is 7 long,
    // the CRC goes to frame[7] and frame[8], and the length is 9.
    const uint16_t crc = modbus_crc16(frame.first(body));
    frame[body] = static_cast<uint8_t>(crc & 0xFF);
    frame[body + 1] = static_cast<uint8_t>(crc >> 8);
    return static_cast<long>(RTU_DATA_OFFSET + data.size() + 2);
}

long tcp_item_reply(int unit, int function, std::span<const uint8_t> data, std::span<uint8_t> frame)
{
    // The length field counts from the unit onwards, not the six bytes before it: four data bytes
    // give 7 here and a frame of 13.
    const std::size_t following = 3 + data.size();  // unit, function, byte count, data
    frame[0] = frame[1] = frame[2] = frame[3] = 0;
    frame[4] = static_cast<uint8_t>(following >> 8);
    frame[5] = static_cast<uint8_t>(following & 0xFF);
    frame[6] = static_cast<uint8_t>(unit & 0xFF);
    frame[7] = static_cast<uint8_t>(function);
    frame[8] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), frame.begin() + TCP_DATA_OFFSET);
    return static_cast<long>(TCP_DATA_OFFSET + data.size());
}
