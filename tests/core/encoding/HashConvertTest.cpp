/*
 * Checks HashConvert, a bucketed map from short byte keys to byte values, for lookup order, key
 * identity, inversion and behaviour when memory runs out. The cases reach it mostly through put
 * and get, which turn std::string into the pointer and length pairs it takes, so keys may contain
 * zero bytes. Allocation failures are switched on outside the map, so the fixture turns them off
 * again after a case.
 */
#include "core/encoding/HashConvert.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/TestSeams.h"

namespace {

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

void put(HashConvert& m, const std::string& key, const std::string& value) {
  m.insert(bytes(key.data()), static_cast<uint32_t>(key.size()), bytes(value.data()),
           static_cast<uint32_t>(value.size()));
}

// The value of the key, or "<none>".
std::string get(const HashConvert& m, const std::string& key) {
  const uint8_t* v = nullptr;
  // The non-zero start shows that a failed lookup itself sets the length to 0.
  uint32_t n = 99;
  if (!m.lookup(bytes(key.data()), static_cast<uint32_t>(key.size()), &v, &n)) {
    EXPECT_EQ(n, 0u);
    return "<none>";
  }
  return std::string(reinterpret_cast<const char*>(v), n);
}

class HashConvertTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body at once, so the reset has to happen here to keep failures
  // out of the next case.
  void TearDown() override { zvseam::failAllocationsAfter(-1); }
};

TEST_F(HashConvertTest, FirstInsertionOfAKeyWinsAndRemoveDropsEveryRecord) {
  HashConvert m;
  ASSERT_TRUE(m.init(7));
  put(m, "A", "first");
  put(m, "A", "second");
  // 0x41 and 0x48 share bucket 0x41 % 7 = 0x48 % 7 = 2.
  put(m, "H", "neighbour");
  EXPECT_EQ(get(m, "A"), "first");
  m.remove(bytes("A"), 1);
  EXPECT_EQ(get(m, "A"), "<none>");
  EXPECT_EQ(get(m, "H"), "neighbour");
  m.remove(bytes("H"), 1);
  EXPECT_EQ(get(m, "H"), "<none>");
  put(m, "H", "again");  // an emptied bucket takes records again
  EXPECT_EQ(get(m, "H"), "again");
}

TEST_F(HashConvertTest, KeysDifferByLengthAndAllFourBytes) {
  HashConvert m;
  ASSERT_TRUE(m.init(283));
  put(m, std::string("\x41", 1), "one");
  put(m, std::string("\x41\x00", 2), "two");  // same bucket: missing bytes count as 0
  put(m, "\x81\x40\x01\x02", "four");
  put(m, "\x81\x40\x01\x03", "other four");
  EXPECT_EQ(get(m, std::string("\x41", 1)), "one");
  EXPECT_EQ(get(m, std::string("\x41\x00", 2)), "two");
  EXPECT_EQ(get(m, "\x81\x40\x01\x02"), "four");
  EXPECT_EQ(get(m, "\x81\x40\x01\x03"), "other four");
  EXPECT_EQ(get(m, "\x81\x40\x01"), "<none>");
  put(m, "", "empty key");
  put(m, "12345", "five bytes");
  EXPECT_EQ(get(m, "12345"), "<none>");
  put(m, "V", "");  // an empty value is a value
  EXPECT_EQ(get(m, "V"), "");
}

TEST_F(HashConvertTest, WithoutBucketsNothingIsStored) {
  HashConvert m;
  EXPECT_FALSE(m.init(0));
  put(m, "A", "x");
  EXPECT_EQ(get(m, "A"), "<none>");
  ASSERT_TRUE(m.init(3));
  put(m, "A", "x");
  m.clear();
  EXPECT_EQ(m.getBucketCount(), 0u);
  EXPECT_EQ(get(m, "A"), "<none>");
  ASSERT_TRUE(m.init(3));
  EXPECT_EQ(get(m, "A"), "<none>");  // init starts empty
}

TEST_F(HashConvertTest, InvertWalksBucketsInIndexOrder) {
  HashConvert m;
  ASSERT_TRUE(m.init(10));
  put(m, "\x05", "x");  // bucket 5, inserted first
  put(m, "\x03", "x");  // bucket 3
  put(m, "\x03\x01", "y");
  HashConvert inverse;
  ASSERT_TRUE(inverse.init(11));
  m.invertInto(inverse);
  // Keys 05 and 03 both hold "x", so inversion inserts "x" twice and the first insertion wins.
  // Bucket 3 is walked before bucket 5, which gives 03 although 05 went in earlier.
  EXPECT_EQ(get(inverse, "x"), "\x03");
  EXPECT_EQ(get(inverse, "y"), "\x03\x01");
}

TEST_F(HashConvertTest, AFailedAllocationLeavesTheMapAsItWas) {
  HashConvert m;
  ASSERT_TRUE(m.init(5));
  put(m, "A", "kept");
  zvseam::failAllocationsAfter(0);
  // 65 % 5 = 70 % 5 = 0, while 'B' (66) falls into bucket 1, so the failure meets both an occupied
  // and an empty bucket.
  put(m, "F", "lost");  // 'F' shares the bucket of 'A'
  put(m, "B", "lost");
  zvseam::failAllocationsAfter(-1);
  EXPECT_EQ(get(m, "A"), "kept");
  EXPECT_EQ(get(m, "F"), "<none>");
  EXPECT_EQ(get(m, "B"), "<none>");
  zvseam::failAllocationsAfter(0);
  // Unlike a failed insertion, a failed init does not keep the old contents: the five buckets are
  // gone afterwards.
  EXPECT_FALSE(m.init(5));
  zvseam::failAllocationsAfter(-1);
  EXPECT_EQ(m.getBucketCount(), 0u);
}

}  // namespace
