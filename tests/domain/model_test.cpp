/*
 * Checks the string-backed state types of the domain model, partly at compile time and partly at
 * run time. The static assertions fix their shape and keep them from mixing with each other or
 * with plain strings. The tests then build values from raw text, including text outside the known
 * sets, and compare the answers with lists written out by hand. Nothing is derived from the model,
 * so a state added there needs its own entries here.
 */
#include "velk/domain/model.hpp"

#include <array>
#include <concepts>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace velk::core {
namespace {

// The shape the database client reads states through, and distinctness of the state types.
template <typename T>
constexpr bool kReadableState = T::kStringState&& requires(T& t) {
  { t.value } -> std::same_as<std::string&>;
};
// The member must be a mutable std::string, since a reader fills it in place; a const member or a
// string_view would stop the build here.
static_assert(kReadableState<OperationType> && kReadableState<OperationState> &&
              kReadableState<WorkspaceState> && kReadableState<WebhookDeliveryStatus>);
// Mixing up two kinds of state, or passing a plain string for one, has to fail at compile time.
// That is why the tests below spell out OperationState{...}.
static_assert(!std::equality_comparable_with<OperationState, WorkspaceState>);
static_assert(!std::is_convertible_v<std::string, OperationState>);
static_assert(!std::is_convertible_v<OperationState, std::string_view>);

TEST(OperationStateTest, CanTransitionToFollowsTheStateMachine) {
  const std::array<std::string, 5> states{"queued", "running", "succeeded", "failed", "cancelled"};
  // allowed[current][next], in the order of `states`.
  const bool allowed[5][5] = {
      {false, true, false, false, true},    // queued
      {false, false, true, true, true},     // running
      {false, false, false, false, false},  // succeeded
      {false, false, false, false, false},  // failed
      {false, false, false, false, false},  // cancelled
  };
  // The loops cover all 25 ordered pairs, the diagonal included, so a state may not move to itself
  // either: running to running reads allowed[1][1], which is false.
  for (std::size_t i = 0; i < states.size(); ++i) {
    for (std::size_t j = 0; j < states.size(); ++j) {
      EXPECT_EQ(OperationState{states[i]}.CanTransitionTo(OperationState{states[j]}), allowed[i][j])
          << states[i] << " -> " << states[j];
    }
  }
  // Texts outside the five states, on either side, never transition.
  for (const char* odd : {"", "Queued", "done"}) {
    for (const auto& s : states) {
      EXPECT_FALSE(OperationState{odd}.CanTransitionTo(OperationState{s})) << odd << " -> " << s;
      EXPECT_FALSE(OperationState{s}.CanTransitionTo(OperationState{odd})) << s << " -> " << odd;
    }
    // Two equal unknown texts are refused too, so a shortcut that accepts equal texts would fail
    // here.
    EXPECT_FALSE(OperationState{odd}.CanTransitionTo(OperationState{odd})) << odd;
  }
}

TEST(OperationStateTest, ValidAndTerminal) {
  struct Case {
    const char* text;
    bool valid;
    bool terminal;
  };
  // The invalid texts differ from real states by case, a leading blank or a single l, so neither
  // trimming nor case folding may slip into the checks.
  for (const auto& c :
       {Case{"queued", true, false}, Case{"running", true, false}, Case{"succeeded", true, true},
        Case{"failed", true, true}, Case{"cancelled", true, true}, Case{"", false, false},
        Case{"Failed", false, false}, Case{" failed", false, false},
        Case{"canceled", false, false}}) {
    EXPECT_EQ(OperationState{c.text}.Valid(), c.valid) << c.text;
    EXPECT_EQ(OperationState{c.text}.Terminal(), c.terminal) << c.text;
  }
  EXPECT_EQ(OperationState::Cancelled(), "cancelled");
}

TEST(OperationTypeTest, ValidIsExactAndCaseSensitive) {
  for (const char* ok : {"clone", "fetch", "commit", "push", "agent_run"}) {
    EXPECT_TRUE(OperationType{ok}.Valid()) << ok;
  }
  for (const char* bad : {"", "Clone", "PUSH", "agent-run", "clone ", "merge"}) {
    EXPECT_FALSE(OperationType{bad}.Valid()) << bad;
  }
  EXPECT_EQ(OperationType::AgentRun(), "agent_run");
}

TEST(WebhookDeliveryStatusTest, Valid) {
  for (const char* ok : {"pending", "sending", "retryable", "succeeded"}) {
    EXPECT_TRUE(WebhookDeliveryStatus{ok}.Valid()) << ok;
  }
  // The last two are valid operation states but not delivery statuses, so the two types cannot
  // share one list.
  for (const char* bad : {"", "Pending", "failed", "queued"}) {
    EXPECT_FALSE(WebhookDeliveryStatus{bad}.Valid()) << bad;
  }
}

}  // namespace
}  // namespace velk::core
