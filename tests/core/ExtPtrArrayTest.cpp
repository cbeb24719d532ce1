/*
 * Exercises a growable array of raw pointers: its growth steps, its answers to bad indexes,
 * removal, and the two ways of emptying it. The tests for removeAllObjects and logElements store
 * real objects; the others store addresses inside one static int array, which are compared but not
 * followed. Allocation failures are switched on through zvseam and must be switched off again
 * before an append can succeed.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/ExtPtrArray.h"
#include "core/LogBase.h"
#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"
#include "platform/TestSeams.h"

namespace {

int g_deleted = 0;

// Counts destructor runs, which shows that a deletion through a ZorvaneObject pointer reached the
// derived class. The counter is shared, so a test that uses it has to zero it first.
struct Counted : ZorvaneObject {
  ~Counted() override { ++g_deleted; }
};

struct RecordingLog : LogBase {
  std::vector<std::pair<std::string, std::string>> data;
  bool logData(const char* tag, const char* value) override {
    data.emplace_back(tag, value);
    return true;
  }
};

int tags[8];

}  // namespace

TEST(ExtPtrArray, CapacityDoublesThenGrowsByTheCap) {
  ExtPtrArray a;
  EXPECT_EQ(a.getSize(), 0);
  EXPECT_EQ(a.getCapacity(), 0);
  std::vector<int> seen;
  int last = 0;
  // One append more than 363,840, so that the last step to 463,840 is reached. The step is the old
  // capacity, capped at 100,000: 81,920 still doubles to 163,840, and from there 100,000 is added.
  for (int i = 0; i < 363841; ++i) {
    ASSERT_TRUE(a.appendPtr(&tags[i % 8]));
    if (a.getCapacity() != last) {
      last = a.getCapacity();
      seen.push_back(last);
      if (last == 10) {
        EXPECT_EQ(i, 5) << "the 6th append grows 5 to 10";
      }
      if (last == 20) {
        EXPECT_EQ(i, 10) << "the 11th append grows 10 to 20";
      }
    }
  }
  const std::vector<int> expected = {5,    10,    20,    40,    80,    160,   320,    640,    1280,   2560,
                                     5120, 10240, 20480, 40960, 81920, 163840, 263840, 363840, 463840};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(a.getSize(), 363841);
  EXPECT_EQ(a.elementAt(363840), &tags[363840 % 8]);
}

TEST(ExtPtrArray, AccessOutOfRangeGivesNull) {
  ExtPtrArray a;
  EXPECT_EQ(a.elementAt(0), nullptr);
  EXPECT_EQ(a.lastElement(), nullptr);
  EXPECT_EQ(a.pop(), nullptr);
  EXPECT_EQ(a.removeAt(0), nullptr);
  a.appendPtr(&tags[0]);
  // A stored null counts as an element, so a null from elementAt can mean an empty entry or a bad
  // index; getSize() tells them apart.
  a.appendPtr(nullptr);
  a.appendPtr(&tags[2]);
  EXPECT_EQ(a.elementAt(-1), nullptr);
  EXPECT_EQ(a.elementAt(3), nullptr);
  EXPECT_EQ(a.elementAt(1), nullptr);
  EXPECT_EQ(a.lastElement(), &tags[2]);
  EXPECT_EQ(a.removeAt(3), nullptr);
  EXPECT_EQ(a.removeAt(-1), nullptr);
  EXPECT_EQ(a.getSize(), 3);
}

TEST(ExtPtrArray, RemoveAtClosesTheGap) {
  ExtPtrArray a;
  for (int i = 0; i < 6; ++i) a.appendPtr(&tags[i]);
  EXPECT_EQ(a.removeAt(5), &tags[5]);  // the last: nothing moves
  EXPECT_EQ(a.removeAt(0), &tags[0]);
  EXPECT_EQ(a.removeAt(1), &tags[2]);
  ASSERT_EQ(a.getSize(), 3);
  EXPECT_EQ(a.elementAt(0), &tags[1]);
  EXPECT_EQ(a.elementAt(1), &tags[3]);
  EXPECT_EQ(a.elementAt(2), &tags[4]);
  EXPECT_EQ(a.elementAt(3), nullptr);
  EXPECT_EQ(a.pop(), &tags[4]);
  EXPECT_EQ(a.getSize(), 2);
}

TEST(ExtPtrArray, RemoveAllForgetsAndKeepsSlots) {
  ExtPtrArray a;
  for (int i = 0; i < 7; ++i) a.appendPtr(&tags[i % 8]);
  a.removeAll();
  EXPECT_EQ(a.getSize(), 0);
  EXPECT_EQ(a.getCapacity(), 10);
  EXPECT_EQ(a.elementAt(0), nullptr);
  a.appendPtr(&tags[3]);
  EXPECT_EQ(a.elementAt(0), &tags[3]);
}

TEST(ExtPtrArray, RemoveAllObjectsDeletesAndSkipsNulls) {
  g_deleted = 0;
  ExtPtrArray a;
  // The array accepts int pointers as well, so it cannot convert an address to the base class by
  // itself. The cast makes sure that the ZorvaneObject address is what gets stored and later
  // deleted.
  a.appendPtr(static_cast<ZorvaneObject*>(new Counted));
  a.appendPtr(nullptr);
  a.appendPtr(static_cast<ZorvaneObject*>(new Counted));
  a.appendPtr(static_cast<ZorvaneObject*>(new StringBuffer("text")));
  a.removeAllObjects();
  EXPECT_EQ(g_deleted, 2);
  EXPECT_EQ(a.getSize(), 0);
  EXPECT_EQ(a.elementAt(0), nullptr);
  a.removeAllObjects();
  EXPECT_EQ(g_deleted, 2);
}

TEST(ExtPtrArray, LogElementsLogsEachString) {
  // Declared before the buffers and so destroyed after them: its destructor must not touch the
  // elements, which are gone by then.
  ExtPtrArray a;
  StringBuffer one("one"), two("two");
  a.appendPtr(static_cast<ZorvaneObject*>(&one));
  a.appendPtr(nullptr);
  a.appendPtr(static_cast<ZorvaneObject*>(&two));
  RecordingLog log;
  a.logElements(&log, "part");
  const std::vector<std::pair<std::string, std::string>> expected = {{"part", "one"}, {"part", "two"}};
  EXPECT_EQ(log.data, expected);
  a.logElements(nullptr, "part");
}

TEST(ExtPtrArray, FailedGrowthStoresNothing) {
  ExtPtrArray a;
  zvseam::failAllocationsAfter(0);
  EXPECT_FALSE(a.appendPtr(&tags[0]));
  EXPECT_EQ(a.getSize(), 0);
  EXPECT_EQ(a.getCapacity(), 0);
  zvseam::failAllocationsAfter(-1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.appendPtr(&tags[i]));
  zvseam::failAllocationsAfter(0);
  // Five slots are full, so the sixth append has to allocate; when that fails, the old elements,
  // size and capacity must stay as they were.
  EXPECT_FALSE(a.appendPtr(&tags[5]));
  zvseam::failAllocationsAfter(-1);
  EXPECT_EQ(a.getSize(), 5);
  EXPECT_EQ(a.getCapacity(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.elementAt(i), &tags[i]);
  EXPECT_TRUE(a.appendPtr(&tags[5]));
  EXPECT_EQ(a.getCapacity(), 10);
}
