#pragma once

#include <gtest/gtest.h>

#include "wem/wem.h"

namespace wem_test_support {

// A test that keeps stderr free of its entries and restores the trace level it found.
class QuietWemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousLevel_ = kestrin::wem::traceLevel();
    kestrin::wem::setStandardErrorSink(false);
  }
  void TearDown() override {
    kestrin::wem::setTraceLevel(previousLevel_);
    kestrin::wem::setStandardErrorSink(true);
  }

 private:
  int previousLevel_ = 0;
};

}  // namespace wem_test_support
