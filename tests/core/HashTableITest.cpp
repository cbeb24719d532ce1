/*
 * Exercises a map from integer keys to integer values: inserting an existing key replaces its
 * value, and a miss returns 0 and clears the found flag. Allocation failures come from a seam
 * whose setting stays until it is changed, so the test that uses it must switch it off again.
 */
#include <gtest/gtest.h>

#include "core/HashTableI.h"
#include "platform/TestSeams.h"

TEST(HashTableI, LookupInsertReplace) {
  HashTableI t(800);
  // Starts true so that a miss has to clear it.
  bool found = true;
  EXPECT_EQ(t.lookup(5, found), 0u);
  EXPECT_FALSE(found);
  EXPECT_TRUE(t.insert(5, 7));
  EXPECT_TRUE(t.insert(5, 9));
  EXPECT_EQ(t.lookup(5, found), 9u);
  EXPECT_TRUE(found);
  // Keys that share a bucket stay apart.
  EXPECT_TRUE(t.insert(805, 1));
  // 5, 805 and 1605 all leave remainder 5 when divided by 800.
  EXPECT_TRUE(t.insert(1605, 2));
  EXPECT_EQ(t.lookup(805, found), 1u);
  EXPECT_EQ(t.lookup(1605, found), 2u);
  EXPECT_EQ(t.lookup(5, found), 9u);
  ASSERT_NE(t.findEntry(805), nullptr);
  EXPECT_EQ(t.findEntry(805)->value, 1u);
  EXPECT_EQ(t.findEntry(6), nullptr);
}

TEST(HashTableI, ManyKeysAllFound) {
  HashTableI t(7);
  // The product wraps at 32 bits, but the odd multiplier keeps the 2000 keys distinct. With seven
  // buckets, some bucket must hold at least 286 of them.
  for (uint32_t k = 0; k < 2000; ++k) ASSERT_TRUE(t.insert(k * 2654435761u, k));
  bool found = false;
  for (uint32_t k = 0; k < 2000; ++k) {
    EXPECT_EQ(t.lookup(k * 2654435761u, found), k);
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(t.lookup(0xFFFFFFFFu, found), 0u);
  EXPECT_FALSE(found);
}

TEST(HashTableI, ZeroBucketsStoresNothing) {
  HashTableI t(0);
  EXPECT_FALSE(t.insert(1, 2));
  bool found = true;
  EXPECT_EQ(t.lookup(1, found), 0u);
  EXPECT_FALSE(found);
}

TEST(HashTableI, FailedRecordAllocationInsertsNothing) {
  HashTableI t(10);
  zvseam::failAllocationsAfter(0);
  EXPECT_FALSE(t.insert(3, 4));
  zvseam::failAllocationsAfter(1);  // the record, then not the list item
  EXPECT_FALSE(t.insert(3, 4));
  zvseam::failAllocationsAfter(-1);
  bool found = true;
  t.lookup(3, found);
  EXPECT_FALSE(found);
  EXPECT_TRUE(t.insert(3, 4));
  EXPECT_EQ(t.lookup(3, found), 4u);
}
