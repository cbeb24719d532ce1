/*
 * Checks a doubly linked list of untyped data pointers: appending, removing by item or by data,
 * and freeing everything at once. The contents helper walks from the newest item to the oldest and
 * verifies links, ends and count on the way, so a test that compares its result also checks the
 * structure. The items point to static tags where only the address matters, except in the test
 * that lets the list free its data.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/ZV_List.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"

namespace {

int tags[5];

// Walks newest first, checking the links both ways and the count.
std::vector<void*> contents(const ZV_List& l) {
  std::vector<void*> out;
  ZV_ListItem* newer = nullptr;
  for (ZV_ListItem* p = l.getLast(); p; p = p->getPrev()) {
    EXPECT_EQ(p->getNext(), newer);
    out.push_back(p->getData());
    newer = p;
  }
  // After the walk newer is the oldest item, or null for an empty list, so this one check covers
  // both cases.
  EXPECT_EQ(l.getFirst(), newer);
  if (newer) {
    EXPECT_EQ(newer->getPrev(), nullptr);
  }
  EXPECT_EQ(l.getCount(), static_cast<int>(out.size()));
  return out;
}

}  // namespace

TEST(ZV_List, AppendWalksNewestFirst) {
  ZV_List l;
  EXPECT_EQ(contents(l), std::vector<void*>{});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.appendData(&tags[i]));
  EXPECT_EQ(contents(l), (std::vector<void*>{&tags[2], &tags[1], &tags[0]}));
  l.appendItem(nullptr);
  EXPECT_EQ(l.getCount(), 3);
}

TEST(ZV_List, RemoveItemAtEveryPosition) {
  struct Case {
    int remove;  // index in order of appending
    // Listed newest first, as contents returns it, while remove counts from the oldest. Removing
    // index 0 therefore leaves tags 2 and 1.
    std::vector<void*> left;
  } cases[] = {
      {0, {&tags[2], &tags[1]}},
      {1, {&tags[2], &tags[0]}},
      {2, {&tags[1], &tags[0]}},
  };
  for (const Case& c : cases) {
    ZV_List l;
    std::vector<ZV_ListItem*> items;
    for (int i = 0; i < 3; ++i) {
      l.appendData(&tags[i]);
      // Right after an append the new item is the last one, which is how the test gets hold of it.
      items.push_back(l.getLast());
    }
    l.removeItem(items[c.remove]);
    EXPECT_EQ(contents(l), c.left) << "removed " << c.remove;
  }
}

TEST(ZV_List, RemoveOnlyItemEmptiesTheList) {
  ZV_List l;
  l.appendData(&tags[0]);
  l.removeItem(l.getLast());
  EXPECT_EQ(l.getCount(), 0);
  EXPECT_EQ(l.getFirst(), nullptr);
  EXPECT_EQ(l.getLast(), nullptr);
  l.removeItem(nullptr);
  EXPECT_EQ(l.getCount(), 0);
  // A list works again after it was emptied.
  l.appendData(&tags[1]);
  EXPECT_EQ(contents(l), std::vector<void*>{&tags[1]});
}

TEST(ZV_List, ItemOfAnotherListIsLeftAlone) {
  ZV_List a, b;
  a.appendData(&tags[0]);
  b.appendData(&tags[1]);
  // The item belongs to b. Unlinking it through a would damage the links of one list and the count
  // of the other.
  a.removeItem(b.getLast());
  EXPECT_EQ(contents(a), std::vector<void*>{&tags[0]});
  EXPECT_EQ(contents(b), std::vector<void*>{&tags[1]});
}

TEST(ZV_List, RemoveDataTakesTheNewestMatch) {
  ZV_List l;
  l.appendData(&tags[0]);
  l.appendData(&tags[1]);
  l.appendData(&tags[0]);
  // Two items carry the same data, so the item pointer is kept to prove which of them survives.
  ZV_ListItem* oldest = l.getFirst();
  l.removeData(&tags[0]);
  EXPECT_EQ(contents(l), (std::vector<void*>{&tags[1], &tags[0]}));
  EXPECT_EQ(l.getFirst(), oldest);
  l.removeData(&tags[4]);
  EXPECT_EQ(l.getCount(), 2);
}

TEST(ZV_List, DeleteItemsAndDataFreesPlainBlocks) {
  ZV_List l;
  // The blocks come from the process heap because deleteItemsAndData frees the data as well as the
  // items. The static tags could not be used here.
  for (int i = 0; i < 4; ++i) l.appendData(HeapAlloc(GetProcessHeap(), 0, 8));
  l.deleteItemsAndData();  // the sanitizer reports a leak if a block stays
  EXPECT_EQ(l.getCount(), 0);
  EXPECT_EQ(l.getLast(), nullptr);
  EXPECT_EQ(l.getFirst(), nullptr);
}

TEST(ZV_List, HoldsDataComparesPointers) {
  // a and b are separate items with the same data pointer, so a match shows that the data is
  // compared and not the item.
  ZV_ListItem a(&tags[0]), b(&tags[0]), c(&tags[1]);
  EXPECT_TRUE(a.holdsData(&b));
  EXPECT_FALSE(a.holdsData(&c));
  EXPECT_FALSE(a.holdsData(nullptr));
}

TEST(ZV_List, FailedItemAllocationAppendsNothing) {
  ZV_List l;
  l.appendData(&tags[0]);
  // With 0 the very next allocation fails, which is the one for the new item. The -1 below ends
  // the forced failure before later code runs.
  zvseam::failAllocationsAfter(0);
  EXPECT_FALSE(l.appendData(&tags[1]));
  zvseam::failAllocationsAfter(-1);
  EXPECT_EQ(contents(l), std::vector<void*>{&tags[0]});
}
