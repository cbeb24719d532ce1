/*
 * Checks how an array of integers gets its first slots, grows, and behaves when memory runs out.
 * The tests read the array's public fields directly, and zvseam switches allocation failures on
 * and off around the one step that should fail.
 */
#include <gtest/gtest.h>

#include "core/ExtIntArray.h"
#include "platform/TestSeams.h"

TEST(ExtIntArray, StartsWithEightySlots) {
  ExtIntArray a;
  EXPECT_EQ(a.capacity, 80);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.growBy, 200);
  ASSERT_NE(a.items, nullptr);
}

TEST(ExtIntArray, CapacitiesFollowTheDoublingStepThenTheCap) {
  ExtIntArray a;
  std::vector<int32_t> seen;
  int32_t last = a.capacity;
  for (uint32_t i = 0; i < 1200000; ++i) {
    ASSERT_TRUE(a.append(i * 3));
    if (a.capacity != last) {
      seen.push_back(a.capacity);
      last = a.capacity;
      if (i == 80) {
        EXPECT_EQ(a.capacity, 280) << "the 81st value grows the array";
      }
    }
  }
  // Each step adds the old capacity, but at least 200 and at most 500,000: 80 + 200 = 280, 280 +
  // 280 = 560, and 573,440 + 500,000 = 1,073,440.
  const std::vector<int32_t> expected = {280, 560, 1120, 2240, 4480, 8960, 17920, 35840, 71680, 143360, 286720, 573440,
                                         1073440, 1573440};
  EXPECT_EQ(seen, expected);
  for (uint32_t i = 0; i < 1200000; i += 9973) EXPECT_EQ(a.items[i], i * 3);
  EXPECT_EQ(a.count, 1200000);
}

TEST(ExtIntArray, FailedGrowthStoresNothing) {
  ExtIntArray a;
  for (uint32_t i = 0; i < 80; ++i) ASSERT_TRUE(a.append(i));
  zvseam::failAllocationsAfter(0);
  EXPECT_FALSE(a.append(80));
  zvseam::failAllocationsAfter(-1);
  EXPECT_EQ(a.count, 80);
  EXPECT_EQ(a.capacity, 80);
  EXPECT_EQ(a.items[79], 79u);
  EXPECT_TRUE(a.append(80));
  EXPECT_EQ(a.capacity, 280);
}

TEST(ExtIntArray, FailedConstructionLeavesNoCapacityAndStillWorks) {
  zvseam::failAllocationsAfter(0);
  ExtIntArray a;
  zvseam::failAllocationsAfter(-1);
  EXPECT_EQ(a.capacity, 0);
  EXPECT_EQ(a.items, nullptr);
  EXPECT_TRUE(a.append(5));
  // Growth from nothing adds growBy alone, 0 + 200, and does not go back to the first 80 slots.
  EXPECT_EQ(a.capacity, 200);
  EXPECT_EQ(a.items[0], 5u);
}
