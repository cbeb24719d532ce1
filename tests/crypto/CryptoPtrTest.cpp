#include "crypto/CryptoPtr.h"

#include <gtest/gtest.h>

#include "core/DataBuffer.h"
#include "crypto/CipherBuffers.h"
#include "crypto/Rijndael.h"
#include "crypto/TwoFish.h"
#include "crypto/ZorvaneDes.h"

TEST(CryptoPtr, HoldsOneEngineAtATime) {
  CryptoPtr holder;
  holder.clearEngines();  // nothing to delete
  Rijndael* a = holder.getRijndael();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(holder.getRijndael(), a) << "the live engine comes back with its state";
  a->setKeyLength(256);
  TwoFish* t = holder.getTwoFish();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(holder.getTwoFish(), t);
  // Asking for another class replaced the engine; the address may be reused, so the
  // check is that the new one is unconfigured.
  Rijndael* b = holder.getRijndael();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->setKeyLength(0), 128u);
  ZorvaneDes* d = holder.getDes();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(holder.getDes(), d);
  EXPECT_NE(holder.getArc4(), nullptr);
  EXPECT_NE(holder.getRc2(), nullptr);
  EXPECT_NE(holder.getBlowfish(), nullptr);
  EXPECT_NE(holder.getBlowfish2(), nullptr);
  holder.clearEngines();
}

TEST(CryptoPtr, OneShotAesEngineOutlivesTheStreamEngines) {
  CryptoPtr holder;
  Rijndael* one = holder.getOneShotRijndael();
  ASSERT_NE(one, nullptr);
  one->setKeyLength(256);
  Rijndael* stream = holder.getRijndael();
  EXPECT_NE(stream, one);
  holder.getTwoFish();
  holder.clearEngines();
  EXPECT_EQ(holder.getOneShotRijndael(), one);
  EXPECT_EQ(one->setKeyLength(256), 256u);
}

TEST(CipherBuffers, WipeClearsTheWholeBlock) {
  DataBuffer key;
  key.append("0123456789abcdef0123456789abcdef", 32);
  key.shorten(10);  // bytes beyond the size are wiped as well
  const uint8_t* p = key.getData();
  CipherBuffers::wipeBuffer(key);
  EXPECT_EQ(key.getSize(), 0u);
  ASSERT_EQ(key.getData(), p);
  for (uint32_t i = 0; i < key.getCapacity(); ++i) EXPECT_EQ(p[i], 0) << i;
}
