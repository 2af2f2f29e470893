/*
 * Tests the identifier type: nil equals a default-constructed value and prints as zeros, text is
 * lower-case hex in stored byte order, new_v4 values fit the version 4 layout and differ, and
 * ordering compares bytes from the first.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <unordered_set>

#include "common/uuid.hpp"

namespace keeper_common {
namespace {

TEST(Uuid, NilIsAllZeroAndDefault) {
    EXPECT_TRUE(Uuid::nil().is_nil());
    EXPECT_EQ(Uuid{}, Uuid::nil());
    EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, TextIsLowerCaseHyphenatedInByteOrder) {
    const Uuid uuid{Uuid::Octets{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA,
                                 0x98, 0x76, 0x54, 0x32, 0x10}};
    EXPECT_EQ(uuid.to_string(), "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(Uuid, NewV4CarriesVersionAndVariantAndDiffers) {
    // The third group must start with 4 and the fourth with 8, 9, a or b: the version and variant
    // bits.
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<Uuid> ordered;
    std::unordered_set<Uuid> hashed;
    for (int i = 0; i < 1000; ++i) {
        const Uuid uuid = Uuid::new_v4();
        EXPECT_TRUE(std::regex_match(uuid.to_string(), v4)) << uuid.to_string();
        ordered.insert(uuid);
        hashed.insert(uuid);
    }
    EXPECT_EQ(ordered.size(), 1000U);
    EXPECT_EQ(hashed.size(), 1000U);
}

TEST(Uuid, OrdersByBytes) {
    Uuid::Octets low{};
    Uuid::Octets high{};
    // Only low's last byte and high's first are set, so high sorting above shows that the first
    // byte decides the order.
    low[15] = 0xFF;
    high[0] = 0x01;
    EXPECT_LT(Uuid{low}, Uuid{high});
    EXPECT_LT(Uuid::nil(), Uuid{low});
}

}  // namespace
}  // namespace keeper_common
