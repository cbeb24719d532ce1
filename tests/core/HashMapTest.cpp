/*
 * Tests HashMap and its entry type NamedObject: which bucket a key lands in, the order entries are
 * listed, how keys are compared, and who deletes the stored values. Python computes the expected
 * buckets independently, and the listing order is then derived from them. Ownership is observed
 * through a shared count of destroyed Counted objects, which a test sets to zero before it relies
 * on the number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/ExtPtrArray.h"
#include "core/HashMap.h"
#include "core/NamedObject.h"
#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"
#include "platform/TestSeams.h"
#include "support/Subprocess.h"

namespace {

// Shared by the whole program run, so it also grows when other tests destroy their objects. Reset
// it before checking an exact count.
int g_deleted = 0;

// A value whose destruction can be counted. The destructor overrides the base one, so deleting
// through a ZorvaneObject pointer is counted too.
struct Counted : ZorvaneObject {
  explicit Counted(int id = 0) : id(id) {}
  ~Counted() override { ++g_deleted; }
  int id;
};

std::string toHex(const std::string& s) {
  std::string out;
  char b[3];
  // Reading the bytes as unsigned keeps those above 0x7F at two digits: 0xC3 gives "c3", where a
  // negative char would be widened and cut off by the buffer.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Bucket of every key for every bucket count, as Python computes it.
std::vector<std::vector<uint32_t>> pythonBuckets(const std::vector<std::string>& keys,
                                                 const std::vector<uint32_t>& counts) {
  std::string input;
  for (uint32_t c : counts) input += std::to_string(c) + " ";
  input += "\n";
  // Hex lets a key hold any byte without upsetting the line format. The leading "k" keeps the
  // empty key's line from being blank, since the script skips blank lines.
  for (const std::string& k : keys) input += "k" + toHex(k) + "\n";
  const char* script =
      "import sys, hashlib, zlib\n"
      "lines = sys.stdin.read().split('\\n')\n"
      "counts = [int(x) for x in lines[0].split()]\n"
      "for line in lines[1:]:\n"
      "    if not line: continue\n"
      "    key = bytes.fromhex(line[1:])\n"
      "    h = zlib.crc32(hashlib.md5(key).digest())\n"
      "    print(' '.join(str(h % c) for c in counts))\n";
  // The bucket is the CRC-32 of the key's MD5 digest, modulo the bucket count. The output has one
  // row per key and one column per count, in input order.
  zvtest::ProcessResult r = zvtest::runPython(script, input);
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::vector<uint32_t>> out;
  std::istringstream in(r.out);
  for (size_t i = 0; i < keys.size(); ++i) {
    std::vector<uint32_t> row(counts.size());
    for (uint32_t& v : row) in >> v;
    out.push_back(row);
  }
  return out;
}

// The 70 keys are all different, so storing them never replaces an entry and the listing must have
// exactly 70 names. They cover the empty key, case pairs, bytes that are not valid UTF-8 and a key
// of 300 bytes.
std::vector<std::string> sampleKeys() {
  std::vector<std::string> keys = {"", "a", "A", "name", "Name", "content-disposition", "file name.txt",
                                   "\xC3\xA9t\xC3\xA9", "\xFF\xFE\x80", std::string(300, 'k')};
  for (int i = 0; i < 60; ++i) keys.push_back("param" + std::to_string(i));
  return keys;
}

}  // namespace

TEST(HashMap, BucketRuleMatchesPython) {
  const std::vector<std::string> keys = sampleKeys();
  // With 1 bucket every index must be 0, and 65536 exposes the low 16 bits of the hash.
  const std::vector<uint32_t> counts = {1, 7, 100, 400, 499, 800, 65536};
  const auto expected = pythonBuckets(keys, counts);
  ASSERT_EQ(expected.size(), keys.size());
  for (size_t c = 0; c < counts.size(); ++c) {
    HashMap map(counts[c]);
    for (size_t k = 0; k < keys.size(); ++k)
      EXPECT_EQ(map.hashKeyIndex(keys[k].data(), static_cast<int>(keys[k].size())), expected[k][c])
          << "key " << toHex(keys[k]) << ", " << counts[c] << " buckets";
  }
}

TEST(HashMap, GetAllOrderFollowsTheBuckets) {
  // Black-box form of the bucket rule: buckets in index order, newest first within one.
  const std::vector<std::string> keys = sampleKeys();
  const uint32_t n = 7;
  const auto buckets = pythonBuckets(keys, {n});
  HashMap map(n);
  for (size_t i = 0; i < keys.size(); ++i) {
    StringBuffer key;
    key.appendN(keys[i].data(), static_cast<int>(keys[i].size()));
    ASSERT_TRUE(map.hashPutSb(key, new Counted(static_cast<int>(i))));
  }
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Keys were stored in index order, so within a bucket a higher index means newer and sorts
  // first. If keys 3 and 9 share a bucket, 9 is listed before 3.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (buckets[a][0] != buckets[b][0]) return buckets[a][0] < buckets[b][0];
    return a > b;
  });
  ExtPtrArray names, values;
  map.hashGetAll(names, values);
  ASSERT_EQ(names.getSize(), static_cast<int>(keys.size()));
  ASSERT_EQ(values.getSize(), static_cast<int>(keys.size()));
  for (size_t i = 0; i < order.size(); ++i) {
    // The name is compared as a C string, which works because no sample key contains a NUL byte.
    EXPECT_EQ(static_cast<const char*>(names.elementAt(static_cast<int>(i))), keys[order[i]]);
    EXPECT_EQ(static_cast<Counted*>(static_cast<ZorvaneObject*>(values.elementAt(static_cast<int>(i))))->id,
              static_cast<int>(order[i]));
  }
  names.removeAll();
  values.removeAll();
}

// A requested count of 0 is replaced by the default of 100. Zero could not serve as the divisor in
// the bucket rule.
TEST(HashMap, DefaultHasOneHundredBuckets) {
  HashMap zero(0);
  EXPECT_EQ(zero.getBucketCount(), 100u);
  HashMap dflt;
  EXPECT_EQ(dflt.getBucketCount(), 100u);
}

TEST(HashMap, PutTwiceReplacesAndDeletesTheOldValue) {
  g_deleted = 0;
  HashMap map;
  Counted* first = new Counted(1);
  Counted* second = new Counted(2);
  ASSERT_TRUE(map.hashPut("k", first));
  ASSERT_TRUE(map.hashPut("k", second));
  // Replacing a value deletes the old one at once and keeps a single entry for the key.
  EXPECT_EQ(g_deleted, 1);
  EXPECT_EQ(map.hashGet("k"), second);
  ExtPtrArray names, values;
  map.hashGetAll(names, values);
  EXPECT_EQ(names.getSize(), 1);
  names.removeAll();
  values.removeAll();
  // The same object again under its own key stays alive.
  ASSERT_TRUE(map.hashPut("k", second));
  EXPECT_EQ(g_deleted, 1);
  EXPECT_EQ(static_cast<Counted*>(map.hashGet("k"))->id, 2);
}

TEST(HashMap, KeysAreExactBytes) {
  HashMap map;
  map.hashPutString("Key", "upper");
  map.hashPutString("key", "lower");
  StringBuffer out;
  EXPECT_TRUE(map.hashGetString("Key", out));
  EXPECT_TRUE(map.hashGetString("key", out));
  // hashGetString appends to the buffer instead of overwriting it, so two lookups give
  // "upperlower".
  EXPECT_STREQ(out.getString(), "upperlower");
  EXPECT_FALSE(map.hashContains("KEY"));

  // A StringBuffer key is taken by its length, NUL bytes included.
  StringBuffer withNul;
  // The four-byte key and "ab" are separate entries. Cutting the key at its NUL would make the
  // second put replace the first.
  withNul.appendN("ab\0c", 4);
  map.hashPutSb(withNul, new Counted(4));
  map.hashPut("ab", new Counted(2));
  EXPECT_EQ(static_cast<Counted*>(map.hashGetSb(withNul))->id, 4);
  EXPECT_EQ(static_cast<Counted*>(map.hashGet("ab"))->id, 2);
  ASSERT_NE(map.hashFindEntry(withNul), nullptr);
  EXPECT_EQ(map.hashFindEntry(withNul)->getNameLength(), 4);
  StringBuffer abc("abc");
  EXPECT_EQ(map.hashFindEntry(abc), nullptr);
}

TEST(HashMap, GetStringCases) {
  HashMap map;
  map.hashPutString("empty", "");
  map.hashPutString("nulltext", nullptr);
  map.hashPut("object", new Counted);
  // The starting "x" must survive every call: empty and null text count as found but add nothing,
  // and failed lookups leave the buffer alone.
  StringBuffer out("x");
  EXPECT_TRUE(map.hashGetString("empty", out));
  EXPECT_TRUE(map.hashGetString("nulltext", out));
  EXPECT_FALSE(map.hashGetString("absent", out));
  EXPECT_FALSE(map.hashGetString(nullptr, out));
  EXPECT_FALSE(map.hashGetString("object", out)) << "a value that is not a string";
  EXPECT_STREQ(out.getString(), "x");
}

TEST(HashMap, NullAndEmptyKeys) {
  g_deleted = 0;
  HashMap map;
  // This object lives on the stack, so the map must not take ownership when it refuses a null key.
  // The final count of 0 is read while the object is still alive.
  Counted kept;
  EXPECT_FALSE(map.hashPut(nullptr, &kept));
  EXPECT_FALSE(map.hashPutString(nullptr, "v"));
  EXPECT_FALSE(map.hashPutKey(nullptr));
  EXPECT_EQ(map.hashGet(nullptr), nullptr);
  EXPECT_FALSE(map.hashContains(nullptr));
  EXPECT_TRUE(map.hashPutKey(""));
  EXPECT_TRUE(map.hashContains(nullptr)) << "null is looked up as the empty key";
  EXPECT_TRUE(map.hashContains(""));
  ASSERT_NE(map.hashGet(""), nullptr);
  // Unlike a lookup, removal does not treat null as the empty key, so the entry stays.
  map.hashRemove(nullptr);
  EXPECT_TRUE(map.hashContains(""));
  EXPECT_EQ(g_deleted, 0);
}

TEST(HashMap, RemoveAndPutAgain) {
  g_deleted = 0;
  // The bucket lists c, b, a after the three puts, then c, a once "b" is removed. Storing "b"
  // again puts it at the front, which gives b, c, a below.
  HashMap map(1);  // one bucket: every key shares it
  map.hashPut("a", new Counted(1));
  map.hashPut("b", new Counted(2));
  map.hashPut("c", new Counted(3));
  map.hashRemove("absent");
  EXPECT_EQ(g_deleted, 0);
  map.hashRemove("b");
  EXPECT_EQ(g_deleted, 1);
  EXPECT_FALSE(map.hashContains("b"));
  EXPECT_TRUE(map.hashContains("a"));
  EXPECT_TRUE(map.hashContains("c"));
  map.hashPut("b", new Counted(4));
  EXPECT_EQ(static_cast<Counted*>(map.hashGet("b"))->id, 4);
  ExtPtrArray names, values;
  map.hashGetAll(names, values);
  ASSERT_EQ(names.getSize(), 3);
  EXPECT_STREQ(static_cast<const char*>(names.elementAt(0)), "b");
  EXPECT_STREQ(static_cast<const char*>(names.elementAt(1)), "c");
  EXPECT_STREQ(static_cast<const char*>(names.elementAt(2)), "a");
  names.removeAll();
  values.removeAll();
}

TEST(HashMap, GetAllOnEmptyMapAppendsNothing) {
  HashMap map;
  ExtPtrArray names, values;
  map.hashGetAll(names, values);
  EXPECT_EQ(names.getSize(), 0);
  EXPECT_EQ(values.getSize(), 0);
}

TEST(HashMap, DestructorDeletesEveryValue) {
  // Twenty values in three buckets force at least one bucket to hold seven or more, so the
  // destructor must walk whole chains. The inner block ends the map's life before the count is
  // read.
  g_deleted = 0;
  {
    HashMap map(3);
    for (int i = 0; i < 20; ++i) map.hashPut(("k" + std::to_string(i)).c_str(), new Counted(i));
  }
  EXPECT_EQ(g_deleted, 20);
}

TEST(HashMap, FailedAllocationStoresNothingAndLeaksNothing) {
  HashMap map;
  map.hashPut("old", new Counted(0));
  bool stored = false;
  // Each round lets one more allocation succeed, so the put fails at a later point each time until
  // it goes through. If three were needed, rounds 0 to 2 would fail and round 3 would store. The
  // limit of 10 ends the loop if it never succeeds.
  for (long long ok = 0; ok < 10 && !stored; ++ok) {
    g_deleted = 0;
    zvseam::failAllocationsAfter(ok);
    stored = map.hashPut("new key", new Counted(1));
    zvseam::failAllocationsAfter(-1);
    if (!stored) {
      EXPECT_FALSE(map.hashContains("new key")) << ok;
      // A put that fails this way has already taken the value and must delete it, unlike one
      // refused for a null key, so callers must not delete it again.
      EXPECT_EQ(g_deleted, 1) << "the map owns the value it could not store";
    }
  }
  EXPECT_TRUE(stored);
  EXPECT_TRUE(map.hashContains("new key"));
  EXPECT_TRUE(map.hashContains("old"));
}

// A NamedObject owns its value: setting another deletes the old one, setting the same one again
// does nothing, and the destructor deletes the last, making two in all. A null name reads as an
// empty one.
TEST(NamedObject, NameAndValue) {
  g_deleted = 0;
  {
    NamedObject e(nullptr, new Counted);
    EXPECT_STREQ(e.getName(), "");
    EXPECT_EQ(e.getNameLength(), 0);
    Counted* v = new Counted;
    e.setValue(v);
    EXPECT_EQ(g_deleted, 1);
    e.setValue(v);
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(e.getValue(), v);
  }
  EXPECT_EQ(g_deleted, 2);
  NamedObject named("param", nullptr);
  EXPECT_STREQ(named.getName(), "param");
  EXPECT_TRUE(named.nameEquals("param", 5));
  // The lengths must match too, so a mere prefix of the name is not equal to it.
  EXPECT_FALSE(named.nameEquals("para", 4));
}
