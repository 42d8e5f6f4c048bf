// Value-string tables. Pure logic, run on the host thread.

#include <gtest/gtest.h>

#include "osi_vsmap.h"

namespace {

// Input for the linear lookups, which take no count: the {0, nullptr} entry ends the table. Value
// 1 occurs twice with different texts, so a test can tell which of the two entries came back.
const osiValueStrMap_t kNames[] = {
    {3, "three"}, {1, "One"}, {0x80000000u, "high"}, {1, "one again"}, {0, nullptr},
};

// Ascending by unsigned value, as a binary search needs, and without an end marker because the
// count is passed. No two values are neighbours, so value + 1 is missing for each entry; the last
// gives 0xffffffff and does not wrap to 0.
const osiValueStrMap_t kSorted[] = {
    {0, "zero"}, {2, "two"}, {5, "five"}, {9, "nine"}, {0x7fffffffu, "max31"}, {0xfffffffeu, "big"},
};

TEST(VsmapTest, LinearLookupsStopAtTheEndMarker)
{
    EXPECT_EQ(osiVsmapFindByVal(kNames, 1), &kNames[1]); // first match
    EXPECT_EQ(osiVsmapFindByVal(kNames, 0), nullptr);    // the marker is no entry
    EXPECT_EQ(osiVsmapFindByVal(nullptr, 1), nullptr);
    EXPECT_STREQ(osiVsmapFindStr(kNames, 0x80000000u, "?"), "high");
    EXPECT_STREQ(osiVsmapFindStr(kNames, 7, "?"), "?");
    EXPECT_EQ(osiVsmapFindByIStr(kNames, "ONE"), &kNames[1]);
    EXPECT_EQ(osiVsmapFindByIStr(kNames, "one"), &kNames[1]);
    // Only a match over the full length counts: "on" is a prefix of "One", and "ones" runs past
    // it.
    EXPECT_EQ(osiVsmapFindByIStr(kNames, "on"), nullptr);
    EXPECT_EQ(osiVsmapFindByIStr(kNames, "ones"), nullptr);
    EXPECT_EQ(osiVsmapFindByIStr(kNames, nullptr), nullptr);
}

TEST(VsmapTest, BinarySearchFindsEveryEntryAndNothingElse)
{
    const size_t count = sizeof(kSorted) / sizeof(kSorted[0]);
    for (size_t n = 0; n < count; n++) {
        EXPECT_STREQ(osiVsmapBsearch(kSorted[n].value, kSorted, count, "-"), kSorted[n].str);
        EXPECT_STREQ(osiVsmapBsearch(kSorted[n].value + 1, kSorted, count, "-"), "-");
    }
    EXPECT_STREQ(osiVsmapBsearch(0xffffffffu, kSorted, count, "-"), "-");
    EXPECT_STREQ(osiVsmapBsearch(2, kSorted, 0, "-"), "-");
    EXPECT_STREQ(osiVsmapBsearch(2, nullptr, count, "-"), "-");
}

/* The one binary search over records keyed by a uint32_t anywhere in them:
 * here 12-byte records keyed at byte 4, with keys at both ends of the range. */
TEST(VsmapTest, BinarySearchOverRecordsByKeyOffset)
{
    struct Row {
        uint16_t before;
        uint32_t key;
        uint32_t after;
    };
    const Row rows[] = {{1, 0, 10}, {2, 7, 20}, {3, 0x80000000u, 30}, {4, 0xFFFFFFFFu, 40}};
    // Bound by reference, since the result is compared with the address of the row inside the
    // table; a copy would have another address.
    for (const Row &row : rows) {
        const void *found = osiBsearchUint32(rows, 4, sizeof(Row), offsetof(Row, key), row.key);
        EXPECT_EQ(found, &row) << row.key;
    }
    // These sit directly beside the stored keys: 0 + 1, 7 - 1, 7 + 1, 0x80000000 - 1 and
    // 0xFFFFFFFF - 1.
    for (uint32_t missing : {1u, 6u, 8u, 0x7FFFFFFFu, 0xFFFFFFFEu})
        EXPECT_EQ(osiBsearchUint32(rows, 4, sizeof(Row), offsetof(Row, key), missing), nullptr) << missing;
    // Key 0 is in the first row, so only the count of 0 can make this search miss.
    EXPECT_EQ(osiBsearchUint32(rows, 0, sizeof(Row), offsetof(Row, key), 0), nullptr) << "empty table";
    EXPECT_EQ(osiBsearchUint32(nullptr, 4, sizeof(Row), offsetof(Row, key), 0), nullptr);
}

TEST(VsmapTest, UintLists)
{
    const uint32_t list[] = {11001, 11002, 0xffffffffu};
    EXPECT_TRUE(osiIsUintInList(11002, list, 3));
    EXPECT_TRUE(osiIsUintInList(0xffffffffu, list, 3));
    // The value is in the array at index 2, but a count of 2 ends the search before it. 0xffffffff
    // is thus an ordinary element and no end marker.
    EXPECT_FALSE(osiIsUintInList(0xffffffffu, list, 2));
    EXPECT_FALSE(osiIsUintInList(5, nullptr, 3));
    // The two differ by 0x80000000, so a comparator that returned the difference as a signed
    // 32-bit number would come out negative in both orders.
    const uint32_t a = 1, b = 0x80000001u;
    EXPECT_LT(osiUintIdCompare(&a, &b), 0);
    EXPECT_GT(osiUintIdCompare(&b, &a), 0);
    EXPECT_EQ(osiUintIdCompare(&kSorted[2], &kSorted[2]), 0);
}

} // namespace
