/*
 * Feeds hand-made lists of checks to the check runner and compares its exit status and its report,
 * line by line, with what is expected. RunChecks and Selected call the runner with its output in a
 * string, while RunMain goes through Main with program arguments and captured standard streams.
 * The checks under test are lambdas that write into locals of the surrounding test, so those
 * locals are read after the run has returned. Expected line numbers are gathered the same way,
 * from __LINE__ inside the bodies, which is why each expected report is formatted after the run.
 */
#include "storage_checks/check_runner.hpp"

#include <chrono>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velk::check {
namespace {

// What one run gave back: the runner's return value, and its text with the elapsed times already
// replaced, so that whole reports can be compared as strings.
struct Outcome {
  int status;
  std::string report;
};

// Elapsed times vary with the machine; the report is compared with every time as 0.00s.
std::string ZeroTimes(const std::string& report) {
  // The closing parenthesis must be followed by a newline, so a time is replaced where it ends a
  // line: "(0.03s)\n" becomes "(0.00s)\n", while the same text in the middle of a logged message
  // stays. The static expression is compiled once and shared by all calls.
  static const std::regex kTime(R"(\(\d+\.\d\ds\)\n)");
  return std::regex_replace(report, kTime, "(0.00s)\n");
}

// The options default to a quiet run with an empty pattern, which selects every check. A test that
// needs the real elapsed time has to call check::Run itself, since the times are gone from this
// report.
Outcome RunChecks(const std::vector<Check>& checks, Options options = {}) {
  std::ostringstream out;
  const int status = check::Run(checks, options, out);
  return {status, ZeroTimes(out.str())};
}

// In a quiet run a failed check prints everything it recorded, its plain log lines included, while
// the lines of passing and skipped checks are left out. The numbers are captured at run time, so
// edits elsewhere in the file do not break the expected report.
TEST(CheckReport, FailingRunPrintsOnlyFailedChecksWithTheirLines) {
  std::vector<std::string> ran;
  int log_line = 0;
  int error_line = 0;
  int multi_line = 0;
  int after_line = 0;
  const std::vector<Check> checks = {
      {"TestPasses",
       [&](T& t) {
         ran.push_back(t.Name());
         t.Logf("not shown when passing");
       }},
      {"TestFails",
       [&](T& t) {
         ran.push_back(t.Name());
         // Stores the number of the line below it, so the assignment and the recording call must
         // stay on adjacent lines. A line put between them makes the expected number one too
         // small. The other captures in this file depend on the same layout.
         log_line = __LINE__ + 1;
         t.Logf("opening {}", 1);
         error_line = __LINE__ + 1;
         t.Errorf("got {}, want {}", 2, 3);
         multi_line = __LINE__ + 1;
         // Covers two rules for text of several lines: the newline at the end adds no blank line
         // to the report, and the second line is indented by eight spaces instead of four and
         // carries no file position.
         t.Errorf("first\nsecond\n");
         // Errorf marks the check as failed but lets the body go on, which the log line after this
         // one also proves by appearing in the report.
         EXPECT_TRUE(t.Failed());
         after_line = __LINE__ + 1;
         t.Logf("still running");
       }},
      {"TestSkips",
       [&](T& t) {
         ran.push_back(t.Name());
         t.Skipf("not today");
       }},
      {"TestLast", [&](T& t) { ran.push_back(t.Name()); }},
  };

  const Outcome got = RunChecks(checks);

  EXPECT_EQ(got.status, 1);
  // The order of names shows that checks run in list order and that neither a failure nor a skip
  // stops the ones after them.
  EXPECT_EQ(ran, (std::vector<std::string>{"TestPasses", "TestFails", "TestSkips", "TestLast"}));
  EXPECT_EQ(got.report, fmt::format("--- FAIL: TestFails (0.00s)\n"
                                    "    check_test.cpp:{}: opening 1\n"
                                    "    check_test.cpp:{}: got 2, want 3\n"
                                    "    check_test.cpp:{}: first\n"
                                    "        second\n"
                                    "    check_test.cpp:{}: still running\n"
                                    "FAIL\n",
                                    log_line, error_line, multi_line, after_line));
}

// With no failure the report shrinks to the one word PASS: log lines, the reason of a skip and a
// passing sub-check leave no trace, and a skipped check does not make the status nonzero.
TEST(CheckReport, PassingRunPrintsOnlyPass) {
  const std::vector<Check> checks = {
      {"TestPasses", [](T& t) { t.Logf("quiet"); }},
      {"TestSkips", [](T& t) { t.Skipf("skipped"); }},
      {"TestPassingSubCheck", [](T& t) { EXPECT_TRUE(t.Run("child", [](T& c) { c.Logf("x"); })); }},
  };
  const Outcome got = RunChecks(checks);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.report, "PASS\n");
}

TEST(CheckReport, ElapsedTimeIsSecondsWithTwoDecimals) {
  // Sleeping for at least 30 ms puts the elapsed time at 0.03 s or above. The check then fails on
  // purpose, because a quiet run prints a time for failed checks and not for passing ones.
  const std::vector<Check> checks = {{"TestSlow", [](T& t) {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                        t.Errorf("slow");
                                      }}};
  std::ostringstream out;
  // Calls the runner directly, as RunChecks would turn the measured time into 0.00s and leave
  // nothing to test.
  ASSERT_EQ(check::Run(checks, {}, out), 1);
  std::smatch m;
  const std::string report = out.str();
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(^--- FAIL: TestSlow \((\d+\.\d\d)s\)\n)")))
      << report;
  // A lower bound only: a busy machine may take any longer time, so an upper one could fail
  // without cause.
  EXPECT_GE(std::stod(m[1]), 0.03);
}

// In a verbose run the RUN lines appear as checks start, and the verdicts follow when a top-level
// check ends. That is why all three RUN lines of TestC's children come before the verdict of
// TestC, with the children's verdicts indented below it.
TEST(CheckReport, VerboseAnnouncesEveryCheckAndClosesItWithItsLines) {
  int pass_line = 0;
  int skip_line = 0;
  int child_skip_line = 0;
  int child_fail_line = 0;
  int fail_line = 0;
  const std::vector<Check> checks = {
      {"TestA",
       [&](T& t) {
         pass_line = __LINE__ + 1;
         t.Logf("hello");
       }},
      {"TestB",
       [&](T& t) {
         skip_line = __LINE__ + 1;
         t.Skipf("not now");
       }},
      {"TestC",
       [&](T& t) {
         t.Run("a b", [](T&) {});
         // The same name a second time under one parent. The space becomes an underscore and the
         // repeat gets a suffix, so the two report as TestC/a_b and TestC/a_b#01 and can be told
         // apart.
         t.Run("a b", [&](T& c) {
           child_skip_line = __LINE__ + 1;
           c.Skipf("skipped child");
         });
         t.Run("fails", [&](T& c) {
           child_fail_line = __LINE__ + 1;
           c.Errorf("bad");
         });
       }},
      {"TestD",
       [&](T& t) {
         fail_line = __LINE__ + 1;
         t.Fatalf("broken");
       }},
  };

  // The status is 1 although two of the four checks pass or skip: TestC fails through its child
  // and TestD through its own fatal.
  const Outcome got = RunChecks(checks, {.verbose = true, .run = {}});

  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.report,
            fmt::format("=== RUN   TestA\n"
                        "--- PASS: TestA (0.00s)\n"
                        "    check_test.cpp:{}: hello\n"
                        "=== RUN   TestB\n"
                        "--- SKIP: TestB (0.00s)\n"
                        "    check_test.cpp:{}: not now\n"
                        "=== RUN   TestC\n"
                        "=== RUN   TestC/a_b\n"
                        "=== RUN   TestC/a_b#01\n"
                        "=== RUN   TestC/fails\n"
                        "--- FAIL: TestC (0.00s)\n"
                        "    --- PASS: TestC/a_b (0.00s)\n"
                        "    --- SKIP: TestC/a_b#01 (0.00s)\n"
                        "        check_test.cpp:{}: skipped child\n"
                        "    --- FAIL: TestC/fails (0.00s)\n"
                        "        check_test.cpp:{}: bad\n"
                        "=== RUN   TestD\n"
                        "--- FAIL: TestD (0.00s)\n"
                        "    check_test.cpp:{}: broken\n"
                        "FAIL\n",
                        pass_line, skip_line, child_skip_line, child_fail_line, fail_line));
}

// Logs "closed" when the body's scope ends, like a store closed on every exit.
struct Closer {
  // The check must outlive this object, since the destructor still logs to it.
  T& t;
  int* line;
  // Runs on a plain return and also when a fatal or a skip leaves the body early, so the "closed"
  // line shows whether the body's locals were destroyed in each case. The number is stored before
  // logging, in a variable outside the body that the expected report reads later.
  ~Closer() {
    *line = __LINE__ + 1;
    t.Logf("closed");
  }
};

// Runs one body with four different endings and expects the same order of events each time: the
// ending's own line if it has one, then the destructor of the local object, then the clean-ups in
// reverse order of registration.
TEST(CheckExit, BodyObjectsAreDestroyedBeforeCleanUpsWhichRunLastRegisteredFirst) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They have no
    // way to store their line number, which is why it is read back from the report further down.
    void (*end)(T&);
    const char* verdict;
    const char* ending;  // the line the ending records, if any
    int status;
  };
  const Case cases[] = {
      {"return", [](T&) {}, "PASS", nullptr, 0},
      {"fatal", [](T& t) { t.Fatalf("fatal"); }, "FAIL", "fatal", 1},
      {"skip", [](T& t) { t.Skipf("skip"); }, "SKIP", "skip", 0},
      {"fail now", [](T& t) { t.FailNow(); }, "FAIL", nullptr, 1},
  };
  for (const Case& c : cases) {
    // Names the table entry in any failure message, as the assertions below are shared by all
    // four.
    SCOPED_TRACE(c.name);
    int first_line = 0;
    int second_line = 0;
    int closed_line = 0;
    bool reached_end = false;
    const std::vector<Check> checks = {{"TestExit", [&](T& t) {
                                          t.Cleanup([&] {
                                            first_line = __LINE__ + 1;
                                            t.Logf("clean-up registered first");
                                          });
                                          t.Cleanup([&] {
                                            second_line = __LINE__ + 1;
                                            t.Logf("clean-up registered second");
                                          });
                                          // Declared after both clean-ups are registered, yet its
                                          // line comes before theirs: clean-ups wait until the
                                          // body's scope has ended, so they cannot rely on the
                                          // body's locals still being alive.
                                          Closer closer{t, &closed_line};
                                          // Leaves the body here in three of the four cases; only
                                          // the "return" entry comes back and sets the flag below.
                                          c.end(t);
                                          reached_end = true;
                                        }}};

    const Outcome got = RunChecks(checks, {.verbose = true, .run = {}});

    // The ending line is recorded inside the lambdas of the table: find its number there.
    std::string ending;
    if (c.ending != nullptr) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(
          got.report, m, std::regex(fmt::format(R"(check_test.cpp:(\d+): {}\n)", c.ending))));
      // The match starts at the file name and includes the newline, so only the four spaces of
      // indentation have to be put back in front. With no ending text the string stays empty and
      // adds nothing to the expected report.
      ending = m.str(0);
      ending.insert(0, "    ");
    }
    // Both conditions are needed: "fail now" has no ending text either, but its status is 1. Only
    // "return" has neither a text nor a failure, so there the end must be reached.
    EXPECT_EQ(reached_end, c.ending == nullptr && c.status == 0);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.report, fmt::format("=== RUN   TestExit\n"
                                      "--- {}: TestExit (0.00s)\n"
                                      "{}"
                                      "    check_test.cpp:{}: closed\n"
                                      "    check_test.cpp:{}: clean-up registered second\n"
                                      "    check_test.cpp:{}: clean-up registered first\n"
                                      "{}\n",
                                      c.verdict, ending, closed_line, second_line, first_line,
                                      c.status == 0 ? "PASS" : "FAIL"));
  }
}

// Four clean-ups are registered and run from the last to the first. One adds another while it
// runs, one throws and one is fatal, and the one registered first must still get its turn.
TEST(CheckExit, FailingCleanUpIsRecordedAndLaterCleanUpsStillRun) {
  int fatal_line = 0;
  int last_line = 0;
  int late_line = 0;
  const std::vector<Check> checks = {{"TestCleanUps", [&](T& t) {
                                        t.Cleanup([&] {
                                          last_line = __LINE__ + 1;
                                          t.Logf("runs last");
                                        });
                                        t.Cleanup([&] {
                                          fatal_line = __LINE__ + 1;
                                          t.Fatalf("clean-up fatal");
                                        });
                                        t.Cleanup(
                                            [] { throw std::runtime_error("clean-up threw"); });
                                        // Registered last, so it runs first. The clean-up it adds
                                        // goes ahead of the three still waiting, which puts "late
                                        // clean-up" at the top of the report.
                                        t.Cleanup([&] {
                                          // Registered while clean-ups run: runs next.
                                          t.Cleanup([&] {
                                            late_line = __LINE__ + 1;
                                            t.Logf("late clean-up");
                                          });
                                        });
                                      }}};

  const Outcome got = RunChecks(checks);

  EXPECT_EQ(got.status, 1);
  // The thrown exception is recorded without a file position, as no recording call was made for
  // it; the fatal has the position of its call. Both end just their own clean-up.
  EXPECT_EQ(got.report, fmt::format("--- FAIL: TestCleanUps (0.00s)\n"
                                    "    check_test.cpp:{}: late clean-up\n"
                                    "    unexpected exception std::runtime_error: clean-up threw\n"
                                    "    check_test.cpp:{}: clean-up fatal\n"
                                    "    check_test.cpp:{}: runs last\n"
                                    "FAIL\n",
                                    late_line, fatal_line, last_line));
}

// A fatal in a sub-check leaves the parent's body running, while the failure itself is passed up.
// The report also has to keep the order of events: the parent's own lines and its failed children
// are interleaved as they happened.
TEST(CheckSubChecks, FatalEndsOnlyTheSubCheckAndFailsTheParent) {
  bool reached_after_fatal = false;
  bool next_ran = false;
  // These three results start with the opposite of the value expected later, so a call to Run that
  // is skipped or returns the wrong answer is noticed.
  bool first_ok = true;
  bool second_ok = true;
  bool quiet_ok = false;
  int before_line = 0;
  int fatal_line = 0;
  int child_cleanup_line = 0;
  int returned_line = 0;
  int passing_child_line = 0;
  int deep_line = 0;
  int after_line = 0;
  const std::vector<Check> checks = {
      {"TestParent",
       [&](T& t) {
         before_line = __LINE__ + 1;
         t.Logf("before");
         // Run returns whether the sub-check passed, after its clean-ups: the child's clean-up
         // line stands in the child's block, ahead of the parent's next line.
         first_ok = t.Run("first child", [&](T& c) {
           c.Cleanup([&] {
             child_cleanup_line = __LINE__ + 1;
             c.Logf("child clean-up");
           });
           fatal_line = __LINE__ + 1;
           c.Fatalf("stop here");
           reached_after_fatal = true;
         });
         returned_line = __LINE__ + 1;
         t.Logf("first child returned {}", first_ok);
         // A passing child is left out of a quiet report even though its parent fails, so "quiet"
         // must not appear below.
         quiet_ok = t.Run("quiet", [](T& c) { c.Logf("passing, not shown"); });
         second_ok = t.Run("second", [&](T& c) {
           passing_child_line = __LINE__ + 1;
           c.Logf("own line");
           // The failure climbs two levels: the grandchild fails "second", whose own log line is
           // then shown, and that in turn fails TestParent. Each level adds four spaces of
           // indentation.
           c.Run("grand child", [&](T& g) {
             deep_line = __LINE__ + 1;
             g.Errorf("deep");
           });
         });
         after_line = __LINE__ + 1;
         t.Logf("after");
       }},
      {"TestNext", [&](T&) { next_ran = true; }},
  };

  const Outcome got = RunChecks(checks);

  EXPECT_FALSE(reached_after_fatal);
  EXPECT_FALSE(first_ok);
  EXPECT_TRUE(quiet_ok);
  EXPECT_FALSE(second_ok);
  EXPECT_TRUE(next_ran);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.report, fmt::format("--- FAIL: TestParent (0.00s)\n"
                                    "    check_test.cpp:{}: before\n"
                                    "    --- FAIL: TestParent/first_child (0.00s)\n"
                                    "        check_test.cpp:{}: stop here\n"
                                    "        check_test.cpp:{}: child clean-up\n"
                                    "    check_test.cpp:{}: first child returned false\n"
                                    "    --- FAIL: TestParent/second (0.00s)\n"
                                    "        check_test.cpp:{}: own line\n"
                                    "        --- FAIL: TestParent/second/grand_child (0.00s)\n"
                                    "            check_test.cpp:{}: deep\n"
                                    "    check_test.cpp:{}: after\n"
                                    "FAIL\n",
                                    before_line, fatal_line, child_cleanup_line, returned_line,
                                    passing_child_line, deep_line, after_line));
}

// The fatal is called on the parent's object from within the child's body. It has to leave both
// bodies, run the child's clean-up on the way out, and be reported under the parent alone, without
// an entry for the child.
TEST(CheckSubChecks, FatalOnTheParentFromASubCheckEndsBoth) {
  bool child_cleanup_ran = false;
  bool parent_went_on = false;
  int fatal_line = 0;
  const std::vector<Check> checks = {{"TestOuter", [&](T& t) {
                                        t.Run("inner", [&](T& c) {
                                          c.Cleanup([&] { child_cleanup_ran = true; });
                                          fatal_line = __LINE__ + 1;
                                          t.Fatalf("outer stop");
                                        });
                                        parent_went_on = true;
                                      }}};

  const Outcome got = RunChecks(checks);

  EXPECT_TRUE(child_cleanup_ran);
  EXPECT_FALSE(parent_went_on);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.report, fmt::format("--- FAIL: TestOuter (0.00s)\n"
                                    "    check_test.cpp:{}: outer stop\n"
                                    "FAIL\n",
                                    fatal_line));
}

// Harness-style helpers: what they record belongs to the check line that called them.
void CheckPositive(T& t, int n, std::source_location caller = std::source_location::current()) {
  // The returned object is held in a named local because the attribution lasts as long as it does;
  // a discarded result would be destroyed at once. The default argument is evaluated where the
  // function is called, so it holds the line of the caller and not of this function.
  auto helper = t.Helper(caller);
  if (n <= 0) t.Errorf("{} is not positive", n);
}

void RequireEven(T& t, int n, std::source_location caller = std::source_location::current()) {
  auto helper = t.Helper(caller);
  // Here the default argument names this very line, and the expected report shows that the outer
  // helper's caller wins over it. A failure in the nested helper does not end this one, so the
  // test for odd numbers still runs.
  CheckPositive(t, n);  // nested: still attributed to the outermost caller
  // Comparing with zero also catches negative odd numbers, for which the remainder is -1 and not
  // 1.
  if (n % 2 != 0) t.Fatalf("{} is odd", n);
}

TEST(CheckAttribution, LinesRecordedThroughAHelperNameTheCheckLine) {
  int first_call = 0;
  int own_line = 0;
  int second_call = 0;
  bool went_on = false;
  const std::vector<Check> checks = {{"TestHelpers", [&](T& t) {
                                        first_call = __LINE__ + 1;
                                        // -2 fails the positive test with an error and then passes
                                        // the even test, since -2 % 2 is 0. The body therefore
                                        // goes on to the next line.
                                        RequireEven(t, -2);
                                        own_line = __LINE__ + 1;
                                        // Recorded between two helper calls with its own number,
                                        // which shows that the attribution ends when the helper
                                        // returns.
                                        t.Logf("own line");
                                        second_call = __LINE__ + 1;
                                        // 3 passes the nested test, but 3 % 2 is 1, so the fatal
                                        // ends the body before went_on is set.
                                        RequireEven(t, 3);
                                        went_on = true;
                                      }}};

  const Outcome got = RunChecks(checks);

  EXPECT_FALSE(went_on);
  EXPECT_EQ(got.report, fmt::format("--- FAIL: TestHelpers (0.00s)\n"
                                    "    check_test.cpp:{}: -2 is not positive\n"
                                    "    check_test.cpp:{}: own line\n"
                                    "    check_test.cpp:{}: 3 is odd\n"
                                    "FAIL\n",
                                    first_call, own_line, second_call));
}

// An exception that leaves a body counts as a failure of that check alone: the report names its
// type, adds the message of a standard exception, and the remaining checks run. An int has no
// message, so just its type is named.
TEST(CheckExceptions, EscapingExceptionFailsTheCheckAndTheRunGoesOn) {
  bool swallowed = false;
  bool last_ran = false;
  int before_line = 0;
  int fatal_line = 0;
  int run_line = 0;
  const std::vector<Check> checks = {
      {"TestThrows",
       [&](T& t) {
         before_line = __LINE__ + 1;
         t.Logf("before");
         throw std::runtime_error("boom");
       }},
      {"TestThrowsInt", [](T&) { throw 42; }},
      // A check catching std::exception must not stop a fatal.
      {"TestCatchesStd",
       [&](T& t) {
         // If a fatal could be caught as std::exception, the handler would set the flag and the
         // body would carry on; the flag must stay false.
         try {
           fatal_line = __LINE__ + 1;
           t.Fatalf("fatal passes through");
         } catch (const std::exception&) {
           swallowed = true;
         }
       }},
      {"TestSub",
       [&](T& t) {
         run_line = __LINE__ + 1;
         // Unlike the exceptions of top-level checks, one that leaves a sub-check is reported with
         // a position, that of this Run call.
         t.Run("throws", [](T&) { throw std::logic_error("bad"); });
       }},
      {"TestLast", [&](T&) { last_ran = true; }},
  };

  const Outcome got = RunChecks(checks);

  EXPECT_FALSE(swallowed);
  EXPECT_TRUE(last_ran);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.report,
            fmt::format("--- FAIL: TestThrows (0.00s)\n"
                        "    check_test.cpp:{}: before\n"
                        "    unexpected exception std::runtime_error: boom\n"
                        "--- FAIL: TestThrowsInt (0.00s)\n"
                        "    unexpected exception int\n"
                        "--- FAIL: TestCatchesStd (0.00s)\n"
                        "    check_test.cpp:{}: fatal passes through\n"
                        "--- FAIL: TestSub (0.00s)\n"
                        "    --- FAIL: TestSub/throws (0.00s)\n"
                        "        check_test.cpp:{}: unexpected exception std::logic_error: bad\n"
                        "FAIL\n",
                        before_line, fatal_line, run_line));
}

// Eight threads write to one check at once. The order of their lines is not fixed, so the test
// counts lines instead of comparing the whole report.
TEST(CheckConcurrency, WorkersMayLogAndFailThroughTheCheck) {
  constexpr int kWorkers = 8;
  constexpr int kLines = 50;
  const std::vector<Check> checks = {{"TestWorkers", [](T& t) {
                                        // The threads join in their destructors when the vector
                                        // goes out of scope at the end of the body, so none of
                                        // them uses the check after the body has returned.
                                        std::vector<std::jthread> workers;
                                        for (int w = 0; w < kWorkers; ++w) {
                                          // The worker's number is copied, as the loop variable
                                          // changes while the threads run; the check is shared by
                                          // reference.
                                          workers.emplace_back([&t, w] {
                                            for (int i = 0; i < kLines; ++i) {
                                              t.Logf("worker {} line {}", w, i);
                                            }
                                            // One worker fails on purpose: without a failure the
                                            // quiet report would hold just PASS, and there would
                                            // be no lines to count.
                                            if (w == 0) t.Errorf("worker failed");
                                          });
                                        }
                                      }}};

  const Outcome got = RunChecks(checks);

  EXPECT_EQ(got.status, 1);
  std::istringstream lines(got.report);
  std::string line;
  int logged = 0;
  int failures = 0;
  while (std::getline(lines, line)) {
    // The whole line has to match, so a line mixed with text from another thread would not be
    // counted. The total must be 8 * 50 = 400 lines.
    if (std::regex_match(line, std::regex(R"(    check_test.cpp:\d+: worker \d line \d+)")))
      ++logged;
    if (std::regex_match(line, std::regex(R"(    check_test.cpp:\d+: worker failed)"))) ++failures;
  }
  EXPECT_EQ(logged, kWorkers * kLines);
  EXPECT_EQ(failures, 1);
}

// Names of the checks and sub-checks that ran, in order.
std::vector<std::string> Selected(const std::string& pattern, Outcome* outcome = nullptr) {
  std::vector<std::string> ran;
  // Records the full name, parent included, as in "TestAlpha/one". It is shared by all sub-checks
  // because the body is the same for each.
  auto sub = [&ran](T& c) { ran.push_back(c.Name()); };
  const std::vector<Check> checks = {
      {"TestAlpha",
       [&](T& t) {
         ran.push_back(t.Name());
         t.Run("one", sub);
         t.Run("two", sub);
       }},
      {"TestBeta",
       [&](T& t) {
         ran.push_back(t.Name());
         t.Run("one", sub);
       }},
      {"TestGamma", [&](T& t) { ran.push_back(t.Name()); }},
  };
  Outcome got = RunChecks(checks, {.run = pattern});
  // The bodies do nothing but record names, so the status must be 0 for every pattern, also when
  // nothing matches.
  EXPECT_EQ(got.status, 0) << pattern;
  if (outcome != nullptr) *outcome = got;
  return ran;
}

TEST(CheckSelection, RunPatternSelectsChecksAndSubChecksByName) {
  using Names = std::vector<std::string>;
  // A pattern is split at slashes, the first part being searched in top-level names and the second
  // in those of sub-checks. "Alpha/two" still runs TestAlpha itself, since its body has to run to
  // reach the child. "/one" has an empty first part that matches every check, so TestGamma runs
  // though it has no children. "Gamma|Beta/^one$" gives TestBeta first: the order is that of the
  // list, not of the pattern. The last entry shows that case matters.
  const struct {
    std::string pattern;
    Names ran;
  } cases[] = {
      {"",
       {"TestAlpha", "TestAlpha/one", "TestAlpha/two", "TestBeta", "TestBeta/one", "TestGamma"}},
      {"Beta", {"TestBeta", "TestBeta/one"}},
      {"^Test(Alpha|Gamma)$", {"TestAlpha", "TestAlpha/one", "TestAlpha/two", "TestGamma"}},
      {"Alpha/two", {"TestAlpha", "TestAlpha/two"}},
      {"/one", {"TestAlpha", "TestAlpha/one", "TestBeta", "TestBeta/one", "TestGamma"}},
      {"Gamma|Beta/^one$", {"TestBeta", "TestBeta/one", "TestGamma"}},
      {"Alpha/(x|t)wo", {"TestAlpha", "TestAlpha/two"}},
      // A bracketed '/' belongs to the expression: no top-level name holds a slash.
      {"Alpha[/]", {}},
      {"alpha", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Selected(c.pattern), c.ran) << "pattern " << c.pattern;
  }
}

TEST(CheckSelection, NothingSelectedWarnsAndPasses) {
  Outcome got;
  EXPECT_TRUE(Selected("NoSuchCheck", &got).empty());
  EXPECT_EQ(got.report, "warning: no checks to run\nPASS\n");
}

TEST(CheckSelection, InvalidPatternRunsNothingAndFails) {
  bool ran = false;
  const std::vector<Check> checks = {{"TestA", [&](T&) { ran = true; }}};
  std::ostringstream out;
  // The pattern splits into "TestA" and "(", and the parts are counted from zero, so the message
  // speaks of element 1. The valid first part does not let TestA run.
  EXPECT_EQ(check::Run(checks, {.run = "TestA/("}, out), 1);
  EXPECT_FALSE(ran);
  // Just the start and the end are compared, because the text between them is the regular
  // expression library's own wording.
  EXPECT_TRUE(out.str().starts_with("invalid regexp for element 1 of -run (\"(\"): ")) << out.str();
  EXPECT_TRUE(out.str().ends_with("\nFAIL\n")) << out.str();
}

// Runs Main with `args`, capturing standard output and standard error.
struct MainOutcome {
  int status;
  // Elapsed times are zeroed here as in RunChecks, while the captured standard error is kept as it
  // was written.
  std::string out;
  std::string err;
};

MainOutcome RunMain(std::vector<std::string> args, const std::vector<Check>& checks) {
  // Takes the place of the program name in argv[0]. It has to be inserted before the pointers are
  // collected, since inserting moves the strings they point into.
  args.insert(args.begin(), "velk_core_checks");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  std::ostringstream out;
  std::ostringstream err;
  // Both global streams write into local buffers during the call. The old buffers must be put back
  // before this function returns, or the streams would go on pointing at destroyed objects.
  std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  const int status = Main(static_cast<int>(argv.size()), argv.data(), checks);
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  return {status, ZeroTimes(out.str()), err.str()};
}

TEST(CheckMain, ParsesRunnerOptions) {
  const std::vector<Check> checks = {
      {"TestGood", [](T&) {}},
      {"TestBad", [](T& t) { t.Errorf("bad"); }},
  };
  // The status tells the outcomes apart: 0 for a passing run, 1 for a failed check, and 2 for
  // arguments that cannot be used, with the reason on standard error and nothing on standard
  // output. An invalid pattern gives 2 here, whereas check::Run answers it with 1. One or two
  // dashes are accepted, and the pattern may follow as its own argument or after an equals sign.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or a prefix when it ends in "..."
    std::string err;  // prefix of standard error
  } cases[] = {
      {{}, 1, "--- FAIL: TestBad (0.00s)\n...", ""},
      {{"-run", "Good"}, 0, "PASS\n", ""},
      {{"-run=Good"}, 0, "PASS\n", ""},
      {{"-v", "-run", "Good"}, 0, "=== RUN   TestGood\n--- PASS: TestGood (0.00s)\nPASS\n", ""},
      {{"--run=Good", "--v"}, 0, "=== RUN   TestGood\n--- PASS: TestGood (0.00s)\nPASS\n", ""},
      {{"-x"}, 2, "", "unknown option: -x\nusage: velk_core_checks [-v] [-run regexp]\n"},
      {{"Good"}, 2, "", "unexpected argument: Good\nusage: "},
      {{"-run"}, 2, "", "option needs an argument: -run\nusage: "},
      {{"-run", "("}, 2, "", "invalid regexp for element 0 of -run"},
  };
  for (const auto& c : cases) {
    const std::string joined = fmt::format("{}", fmt::join(c.args, " "));
    SCOPED_TRACE(joined);
    const MainOutcome got = RunMain(c.args, checks);
    EXPECT_EQ(got.status, c.status);
    // Cuts the three dots off and compares the rest as a prefix. An empty expectation takes the
    // other branch and so demands empty output.
    if (c.out.ends_with("...")) {
      EXPECT_TRUE(got.out.starts_with(c.out.substr(0, c.out.size() - 3))) << got.out;
    } else {
      EXPECT_EQ(got.out, c.out);
    }
    EXPECT_TRUE(got.err.starts_with(c.err)) << got.err;
    // An empty prefix matches any text, so the line above proves nothing for the cases that expect
    // no errors. This one makes standard error empty exactly where the table says so.
    EXPECT_EQ(got.err.empty(), c.err.empty()) << got.err;
  }
}

}  // namespace
}  // namespace velk::check
