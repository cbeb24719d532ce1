/*
 * Checks two object roots: one draws a serial for each new object from a sequence shared by the
 * whole process, the other counts references and deletes itself when the last one is released. The
 * threaded tests join their threads before looking at the results, so the final checks need no
 * locks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "core/RefCountedObject.h"
#include "core/ZorvaneObject.h"

namespace {

// Counts its deletions so a test can see exactly when the object went away.
class Counted : public RefCountedObject {
 public:
  // The counter must outlive the object, whose destructor writes to it. It is atomic because the
  // last release may happen on any thread.
  explicit Counted(std::atomic<int>* deaths) : deaths_(deaths) {}
  ~Counted() override { deaths_->fetch_add(1); }

 private:
  std::atomic<int>* deaths_;
};

}  // namespace

TEST(ZorvaneObjectDeathTest, FirstObjectOfTheProcessHasSerial100) {
  // A fresh process (re-executed, not forked) so that no earlier test has drawn serials.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child answers through its exit code, 0 only if the first two objects get 100 and 101.
  EXPECT_EXIT(
      {
        ZorvaneObject first;
        ZorvaneInt second(7);
        std::exit(first.getSerial() == 100 && second.getSerial() == 101 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ZorvaneObject, SerialsFollowOneSequenceAcrossClasses) {
  ZorvaneObject a;
  ZorvaneInt b(1);
  ZorvaneObject* c = new ZorvaneInt(2);
  EXPECT_EQ(b.getSerial(), a.getSerial() + 1);
  EXPECT_EQ(c->getSerial(), a.getSerial() + 2);
  delete c;  // through the base pointer
  ZorvaneObject copy(a);
  EXPECT_EQ(copy.getSerial(), a.getSerial() + 3);  // a copy is a new object
}

TEST(ZorvaneObject, SerialsAreUniqueAcrossThreads) {
  constexpr int kThreads = 8, kPer = 2000;
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        ZorvaneObject o;
        // Each thread fills its own inner vector, and the outer one was sized beforehand, so no
        // lock is needed.
        seen[t].push_back(o.getSerial());
      }
    });
  for (auto& t : ts) t.join();
  std::set<uint32_t> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPer));
  // The range spans exactly 16,000 numbers only if none was skipped.
  EXPECT_EQ(*all.rbegin() - *all.begin() + 1, static_cast<uint32_t>(kThreads * kPer));
}

TEST(ZorvaneInt, BoxesAndChangesInPlace) {
  ZorvaneInt n(-5);
  EXPECT_EQ(n.value, -5);
  n.value += 10;
  EXPECT_EQ(n.value, 5);
}

TEST(RefCountedObject, ReleaseOnFreshObjectKeepsItAlive) {
  std::atomic<int> deaths{0};
  Counted* o = new Counted(&deaths);
  // With no reference held there is nothing to release: the answer is 0 and the object stays. A
  // result of 0 alone therefore does not prove deletion.
  EXPECT_EQ(o->decRefCount(), 0);
  EXPECT_EQ(o->decRefCount(), 0);
  EXPECT_EQ(deaths.load(), 0);
  EXPECT_EQ(o->getRefCount(), 0);
  // Over-released objects still come back to life with a new reference.
  o->incRefCount(1001);
  EXPECT_EQ(o->decRefCount(), 0);
  EXPECT_EQ(deaths.load(), 1);
}

TEST(RefCountedObject, LastReleaseDeletesAndTagIsIgnored) {
  std::atomic<int> deaths{0};
  Counted* o = new Counted(&deaths);
  o->incRefCount(1001);
  o->incRefCount(-42);
  o->incRefCount(0);
  EXPECT_EQ(o->getRefCount(), 3);
  EXPECT_EQ(o->decRefCount(), 2);
  EXPECT_EQ(o->decRefCount(), 1);
  EXPECT_EQ(deaths.load(), 0);
  // This call deletes the object, so only the outside counter may be read afterwards.
  EXPECT_EQ(o->decRefCount(), 0);
  EXPECT_EQ(deaths.load(), 1);
}

TEST(RefCountedObject, ConcurrentReleasesDeleteExactlyOnce) {
  constexpr int kThreads = 8, kPer = 1000;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> deaths{0};
    std::atomic<int> zeros{0};
    Counted* o = new Counted(&deaths);
    // All 8,000 references are taken before a thread starts, so the count reaches 0 once, at the
    // very last release.
    for (int i = 0; i < kThreads * kPer; ++i) o->incRefCount(1001);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < kPer; ++i)
          if (o->decRefCount() == 0) zeros.fetch_add(1);
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(deaths.load(), 1);
    EXPECT_EQ(zeros.load(), 1);
  }
}
