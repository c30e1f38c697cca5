// The batch text: the documented JSON with each payload unchanged, the device and serial
// escaped, and batch_entry_size exactly what batch_append adds.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <string>

#include "gateway/cloud/batch.h"

namespace {

TEST(Batch, TextIsTheDocumentedJsonWithPayloadsUnchanged)
{
    struct cycle {
        const char* serial;
        const char* payload;
    };
    const cycle cycles[] = {
        {"S1", "{\"ts\":\"1797607711835\",\"values\":{\"tag.1\":1.50}}"},
        {"S\"2\\", "{\"ts\":\"1797607711836\",\"values\":{}}"},
        {"S1",
         "{\"ts\":\"1797607711837\",\"values\":{\"tag.1\":null},\"err\":{\"tag.2\":\"crc\"}}"},
    };
    std::string b = batch_head("dev-\"1\"");
    bool first = true;
    for (const cycle& c : cycles) {
        // The size is taken around a single append, and the prediction gets the same first flag as
        // the append, because entries after the first also bring the comma that separates them.
        // The flag drops to false only after the append, or the array would open with a comma.
        size_t before = b.size();
        size_t predicted = batch_entry_size(first, c.serial, c.payload);
        batch_append(b, first, c.serial, c.payload);
        EXPECT_EQ(b.size() - before, predicted) << c.serial;
        first = false;
    }
    b += batch_tail;
    const std::string head = "{\"device\":\"dev-\\\"1\\\"\",\"cycles\":[{\"serial\":";
    EXPECT_EQ(b.substr(0, head.size()), head);
    // Each payload's bytes are in the batch as they were (1.50 stays 1.50).
    for (const cycle& c : cycles)
        EXPECT_NE(b.find(std::string("\"payload\":") + c.payload + "}"), std::string::npos);
    json_object* doc = json_tokener_parse(b.c_str());
    ASSERT_NE(doc, nullptr) << b;
    json_object* dev = nullptr;
    json_object* list = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(doc, "device", &dev));
    EXPECT_STREQ(json_object_get_string(dev), "dev-\"1\"");
    ASSERT_TRUE(json_object_object_get_ex(doc, "cycles", &list));
    ASSERT_EQ(json_object_array_length(list), 3u);
    for (size_t i = 0; i < 3; ++i) {
        json_object* serial = nullptr;
        json_object* e = json_object_array_get_idx(list, i);
        ASSERT_TRUE(json_object_object_get_ex(e, "serial", &serial));
        EXPECT_STREQ(json_object_get_string(serial), cycles[i].serial);
        // Two members, serial and payload: a quote left unescaped in a serial could add a third.
        EXPECT_EQ(json_object_object_length(e), 2);
    }
    // dev, list and the serials are borrowed from doc, so it is released only after the last look
    // at them.
    json_object_put(doc);
}

TEST(Batch, EmptyBatchIsValid)
{
    std::string b = batch_head("d") + std::string(batch_tail);
    EXPECT_EQ(b, "{\"device\":\"d\",\"cycles\":[]}");
}

}  // namespace
