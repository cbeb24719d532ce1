// Base fixture for network tests: Winsock started and the fake resolver in place,
// with abandoned lookup workers released and waited for at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/LogBase.h"
#include "net/WinsockStartup.h"
#include "platform/TestSeams.h"

class ResolverSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogNull quiet;
    ASSERT_TRUE(WinsockStartup::initWinsock(quiet));
    zvseam::useFakeResolver();
  }
  void TearDown() override {
    zvseam::releaseResolver();
    for (int i = 0; i < 400 && zvseam::resolverLookupsInProgress() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    zvseam::useRealResolver();
  }
};
