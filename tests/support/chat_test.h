#pragma once
// A test of the process-wide chat lists: they start and end empty, so that
// what one test left behind never reaches the next.
#include <gtest/gtest.h>

#include "host/session_base/chat_lists.h"

namespace tarvo::test {

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chat_inbox().take_all();
    chat_outbox().take_all();
  }
  void TearDown() override { SetUp(); }
};

}  // namespace tarvo::test
