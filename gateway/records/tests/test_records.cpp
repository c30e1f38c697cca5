// The shared records as the loader creates them, the extra_data texts, and the log's
// threshold: a silenced message is neither written nor formatted.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "gateway/records/records.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

namespace {

TEST(Records, ValuesAtCreation)
{
    auto p = create_plc_config();
    EXPECT_EQ(p->shared.tags_period.load(), 0);
    EXPECT_EQ(p->shared.alarms_period.load(), 20);
    EXPECT_EQ(p->modbus_device_id, 1);
    for (int v : {p->port, p->timeout, p->poll_retry, p->enabled, p->getdata_enabled})
        EXPECT_EQ(v, -1);
    EXPECT_EQ(p->tag_count, 0);
    EXPECT_EQ(p->alarm_tag_count, 0);
    EXPECT_FALSE(p->name.has_value());
    EXPECT_EQ(p->orb_asset_serial, nullptr);

    auto t = create_tag_config();
    for (int v : {t->data_type, t->address, t->read_function, t->write_function})
        EXPECT_EQ(v, -1);

    auto a = create_alert_config();
    EXPECT_EQ(a->data_type, 1);
    EXPECT_EQ(a->address, -1);
}

TEST(Records, ExtraTextsKeepFifteenCharactersAndTheirEnd)
{
    struct row {
        const char* in;
        const char* out;
    };
    for (row r :
         {row{"LTE", "LTE"}, row{"", ""}, row{nullptr, ""},
          row{"123456789012345", "123456789012345"}, row{"1234567890123456", "123456789012345"},
          row{"-33.86785012345678901", "-33.86785012345"}}) {
        char dst[EXTRA_TEXT_SIZE];
        std::memset(dst, 'x', sizeof dst);
        set_extra_text(dst, r.in);
        EXPECT_STREQ(dst, r.out);
    }
}

// How many notices the eventfd holds (read, so it is empty again).
uint64_t notices(int fd)
{
    uint64_t n = 0;
    return read(fd, &n, sizeof n) == sizeof n ? n : 0;
}

// A change reaches the eventfds registered for its kind, and only those; registering an
// eventfd again adds kinds rather than taking another slot.
TEST(Records, ChangeNoticesReachTheListenersOfTheirKind)
{
    const int health_only = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int both = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(health_only, 0);
    ASSERT_GE(both, 0);
    ASSERT_TRUE(listen_for_changes(health_only, health_change));
    ASSERT_TRUE(listen_for_changes(both, health_change | link_change));
    notify_change(link_change);
    EXPECT_EQ(notices(health_only), 0u);
    EXPECT_EQ(notices(both), 1u);
    notify_change(health_change);
    notify_change(health_change);
    EXPECT_EQ(notices(health_only), 2u);
    EXPECT_EQ(notices(both), 2u);

    ASSERT_TRUE(listen_for_changes(health_only, link_change));
    notify_change(link_change);
    EXPECT_EQ(notices(health_only), 1u);
    EXPECT_EQ(notices(both), 1u);
    // Narrowed to one kind, the eventfd hears only that one until it is widened again; an
    // eventfd never registered takes no slot by it.
    listen_only_for(both, link_change);
    notify_change(health_change);
    EXPECT_EQ(notices(both), 0u);
    EXPECT_EQ(notices(health_only), 1u);
    notify_change(link_change);
    EXPECT_EQ(notices(both), 1u);
    listen_only_for(both, health_change | link_change);
    notify_change(health_change);
    EXPECT_EQ(notices(both), 1u);
    listen_only_for(12345, link_change);
    EXPECT_FALSE(listen_for_changes(-1, link_change));  // no eventfd: nothing registered
    // Two slots are left, and then none.
    const int more[] = {eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK),
                        eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK),
                        eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    EXPECT_TRUE(listen_for_changes(more[0], link_change));
    EXPECT_TRUE(listen_for_changes(more[1], link_change));
    EXPECT_FALSE(listen_for_changes(more[2], link_change));
    notify_change(link_change);
    EXPECT_EQ(notices(more[1]), 1u);
    EXPECT_EQ(notices(more[2]), 0u);
    // The eventfds stay open to the end of the process, as a listener's do.
}

int formatted = 0;
const char* counted(const char* s)
{
    ++formatted;
    return s;
}

TEST(Log, OnlyMessagesBelowTheVerbosityAreWrittenAndFormatted)
{
    clear_captured_log();
    formatted = 0;
    FLOG(0, "FERROX: shown %s\n", counted("a"));
    FLOG(1, "hidden %s\n", counted("b"));
    FLOG(4, "hidden %s\n", counted("c"));
    EXPECT_EQ(formatted, 1) << "a silenced message must not even evaluate its arguments";
    ASSERT_EQ(captured_log().size(), 1u);
    EXPECT_EQ(captured_log()[0], "FERROX: shown a\n");
}

}  // namespace
