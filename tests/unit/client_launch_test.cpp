/*
 * Feeds decideLaunch rows of three flags and checks the message, its kind and whether the client
 * starts. In the rows where the client is absent, the missing-client message appears and nothing
 * launches, even if the update succeeded.
 */
#include <gtest/gtest.h>

#include "app/client_launch.h"

namespace loader {
namespace {

TEST(DecideLaunch, FollowsTheDecisionTable) {
  struct Case {
    bool present, updateOnly, succeeded;
    const char16_t* message;
    MessageKind kind;
    bool launch;
  };
  const Case cases[] = {
      {false, false, false, clientMissingMessage, MessageKind::error, false},
      {false, true, true, clientMissingMessage, MessageKind::error, false},
      {false, false, true, clientMissingMessage, MessageKind::error, false},
      {true, true, true, nullptr, MessageKind::error, false},
      {true, true, false, updateFailedMessage, MessageKind::warning, false},
      {true, false, true, nullptr, MessageKind::error, true},
      {true, false, false, runCurrentVersionQuestion, MessageKind::question, true},
  };
  for (const auto& c : cases) {
    const LaunchDecision d = decideLaunch(c.present, c.updateOnly, c.succeeded);
    // The flags printed as digits name the failing row: true, false, true gives 101.
    const std::string label = std::to_string(c.present) + std::to_string(c.updateOnly) +
                              std::to_string(c.succeeded);
    EXPECT_EQ(d.message == nullptr, c.message == nullptr) << label;
    // The kind matters only beside a message, so rows with nullptr carry an arbitrary one.
    if (c.message) {
      EXPECT_EQ(Text(d.message), Text(c.message)) << label;
      EXPECT_EQ(d.kind, c.kind) << label;
    }
    EXPECT_EQ(d.launch, c.launch) << label;
  }
}

}  // namespace
}  // namespace loader
