// The check runner: named checks run one after another, each with a handle T through which it
// reports (fail, fatal, skip, clean-up, sub-check, log), then a report and an exit status.
// A T belongs to the thread running its check; only Log/Errorf may be called from workers
// (they are serialised), Fatal/Skip only from the check's own thread.
//
// Fatal and skip end the body by throwing a private type that the runner catches, so the
// body's RAII objects are destroyed before the clean-ups run. It does not derive from
// std::exception; a check must not swallow it with `catch (...)` (rethrow if you need one).
// Any other exception escaping a check fails that check and the run goes on.
// Destructors are noexcept: inside one (a store closer, say) use Errorf, never Fatal/Skip.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace velk::check {

// A format string that also remembers where it was written, so that failure lines are
// attributed to the calling line without the caller passing anything.
template <typename... Args>
struct Located {
  template <typename S>
  consteval Located(const S& s,  // NOLINT(google-explicit-constructor)
                    std::source_location l = std::source_location::current())
      : format(s), loc(l) {}
  fmt::format_string<Args...> format;
  std::source_location loc;
};

class T;
using CheckFunc = std::function<void(T&)>;

struct Check {
  std::string name;
  CheckFunc func;
};

class T {
 public:
  T(const T&) = delete;
  T& operator=(const T&) = delete;
  ~T();

  // Full name ("Parent/child" for sub-checks, blanks shown as '_').
  const std::string& Name() const;
  bool Failed() const;
  bool Skipped() const;

  // log: a line of output, no failure.
  template <typename... Args>
  void Logf(Located<std::type_identity_t<Args>...> f, Args&&... args) {
    Record(Kind::kLog, f.loc, fmt::format(f.format, std::forward<Args>(args)...));
  }
  // fail: record a failure and go on.
  template <typename... Args>
  void Errorf(Located<std::type_identity_t<Args>...> f, Args&&... args) {
    Record(Kind::kFail, f.loc, fmt::format(f.format, std::forward<Args>(args)...));
  }
  // fatal: record a failure and end the check (its body unwinds; clean-ups still run).
  template <typename... Args>
  [[noreturn]] void Fatalf(Located<std::type_identity_t<Args>...> f, Args&&... args) {
    Record(Kind::kFail, f.loc, fmt::format(f.format, std::forward<Args>(args)...));
    EndNow(false);
  }
  // skip: log the message and end the check as skipped.
  template <typename... Args>
  [[noreturn]] void Skipf(Located<std::type_identity_t<Args>...> f, Args&&... args) {
    Record(Kind::kLog, f.loc, fmt::format(f.format, std::forward<Args>(args)...));
    EndNow(true);
  }
  // Ends the check at once without a message (FailNow / SkipNow).
  [[noreturn]] void FailNow();
  [[noreturn]] void SkipNow();
  // Marks the check failed without a message; it goes on.
  void Fail();

  // clean-up: runs after the body ended (and after the body's RAII objects are gone), last
  // registered first.
  void Cleanup(std::function<void()> fn);

  // sub-check: runs `fn` as "Name/name" to completion; returns true when it did not fail.
  bool Run(std::string_view name, const CheckFunc& fn,
           std::source_location loc = std::source_location::current());

  // Marks the current call as a helper: while the returned scope lives, lines recorded
  // through this T are attributed to `caller` (the line that called the helper).
  class HelperScope {
   public:
    HelperScope(HelperScope&&) = delete;
    ~HelperScope();

   private:
    friend class T;
    HelperScope(T& t, std::source_location caller);
    T& t_;
    std::optional<std::source_location> previous_;
  };
  [[nodiscard]] HelperScope Helper(std::source_location caller);

 private:
  friend class checkRunner;
  enum class Kind { kLog, kFail };
  struct State;
  explicit T(std::unique_ptr<State> state);
  void Record(Kind kind, const std::source_location& loc, std::string message);
  [[noreturn]] void EndNow(bool skip);

  std::unique_ptr<State> state_;
};

struct Options {
  bool verbose = false;
  std::string run;  // ECMAScript regex; empty selects every check
};

// Runs `checks` in order, writes the report to `out` and returns the exit status (0 when no
// check failed, 1 otherwise).
int Run(std::span<const Check> checks, const Options& options, std::ostream& out);

// Parses the runner's own options (-v, -run REGEX; also -run=REGEX), runs the checks with the
// report on standard output and returns the exit status (2 for a bad command line).
int Main(int argc, char** argv, std::span<const Check> checks);

}  // namespace velk::check
