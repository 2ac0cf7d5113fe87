#pragma once
// Waiting in tests for something that another thread or process makes true.
#include <chrono>
#include <functional>

namespace tarvo::test {

// Polls `pred` every 2 ms until it holds or `limit` has passed; whether it
// holds (asked once more at the end, so a slow last step still counts).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tarvo::test
