#include "net/ParseBuffer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/TestSeams.h"

namespace {

std::string contents(const ParseBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

TEST(ParseBufferTest, StartsEmptyAndTerminated) {
  ParseBuffer b;
  ASSERT_NE(b.getData(), nullptr);
  EXPECT_EQ(b.getSize(), 0u);
  EXPECT_EQ(b.getCapacity(), 32000u);
  EXPECT_EQ(b.getData()[0], 0);
  b.clear();
  EXPECT_EQ(b.getSize(), 0u);
}

TEST(ParseBufferTest, DropFrontKeepsTheRestTerminated) {
  const struct {
    DWORD n;
    const char* rest;
  } cases[] = {{0, "ab\0cd\xFF"}, {1, "b\0cd\xFF"}, {3, "cd\xFF"}, {5, "\xFF"}, {6, ""}, {7, ""}, {0xFFFFFFFFu, ""}};
  for (const auto& c : cases) {
    ParseBuffer b;
    ASSERT_TRUE(b.append("ab\0cd\xFF", 6));
    b.dropFront(c.n);
    const std::string expected(c.rest, c.n >= 6 ? 0 : 6 - c.n);
    EXPECT_EQ(contents(b), expected) << c.n;
    EXPECT_EQ(b.getData()[b.getSize()], 0) << c.n;
  }
}

TEST(ParseBufferTest, AppendGrowsAndCopiesFromItself) {
  ParseBuffer b;
  std::string all;
  for (int i = 0; i < 40000; ++i) all.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(b.append(all.data(), 31999));
  EXPECT_EQ(b.getCapacity(), 32000u);  // bytes plus the NUL still fit
  ASSERT_TRUE(b.append(all.data() + 31999, static_cast<DWORD>(all.size() - 31999)));
  EXPECT_GE(b.getCapacity(), 40001u);
  EXPECT_EQ(contents(b), all);
  // The source lies in the block that has to move to make room.
  ASSERT_TRUE(b.append(b.getData() + 10, 30000));
  EXPECT_EQ(contents(b), all + all.substr(10, 30000));
  EXPECT_EQ(b.getData()[b.getSize()], 0);
  b.clear();
  EXPECT_EQ(b.getSize(), 0u);
  EXPECT_EQ(b.getData()[0], 0);
}

TEST(ParseBufferTest, AllocationFailure) {
  zvseam::failAllocationsAfter(0);
  ParseBuffer b;
  zvseam::failAllocationsAfter(-1);
  EXPECT_EQ(b.getData(), nullptr);
  EXPECT_EQ(b.getSize(), 0u);
  EXPECT_EQ(b.getCapacity(), 0u);
  b.dropFront(3);
  b.clear();

  ParseBuffer c;
  ASSERT_TRUE(c.append("xyz", 3));
  std::string big(40000, 'q');
  zvseam::failAllocationsAfter(0);
  EXPECT_FALSE(c.append(big.data(), static_cast<DWORD>(big.size())));
  zvseam::failAllocationsAfter(-1);
  EXPECT_EQ(contents(c), "xyz");
}

}  // namespace
