#include "storage_checks/check_runner.hpp"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <expected>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "base/quote.hpp"
#include "base/trim.hpp"

namespace velk::check {
namespace {

// Unwinds a check's body on fatal or skip. Deliberately not a std::exception, so that a
// check's `catch (const std::exception&)` lets it through. `owner` is the State of the T that
// ended, so that a fatal on a parent from inside a sub-check ends the parent too.
struct endCheck {
  const void* owner;
};

std::string_view Basename(const char* file) {
  std::string_view f = file == nullptr ? "" : file;
  if (auto slash = f.find_last_of('/'); slash != std::string_view::npos) f.remove_prefix(slash + 1);
  return f;
}

// One recorded line: "    file:line: message\n", continuation lines four blanks further in.
// A single trailing line break is not a line of its own.
std::string Decorate(std::string_view file, std::uint_least32_t line, std::string_view message) {
  std::string s = fmt::format("    {}:{}: ", file, line);
  if (message.ends_with('\n')) message.remove_suffix(1);
  for (std::size_t start = 0;;) {
    const std::size_t end = message.find('\n', start);
    s.append(message.substr(start, end - start));
    if (end == std::string_view::npos) break;
    s.append("\n        ");
    start = end + 1;
  }
  s.push_back('\n');
  return s;
}

// Every line of `block` four blanks further in (a sub-check's block inside its parent's).
std::string Indent(std::string_view block) {
  std::string s;
  for (std::size_t start = 0; start < block.size();) {
    std::size_t end = block.find('\n', start);
    end = end == std::string_view::npos ? block.size() : end + 1;
    s.append("    ").append(block.substr(start, end - start));
    start = end;
  }
  return s;
}

// A sub-check's own name as shown: blanks become '_', unprintable characters are escaped.
std::string Rewrite(std::string_view name) {
  std::string out;
  std::string_view rest = name;
  while (!rest.empty()) {
    if (std::size_t n = LeadingSpaceLength(rest); n > 0) {
      out.push_back('_');
      rest.remove_prefix(n);
      continue;
    }
    // Take the run up to the next blank and escape what is not printable in it; quotes and
    // backslashes are printable and stay as they are.
    std::size_t len = 1;
    while (len < rest.size() && LeadingSpaceLength(rest.substr(len)) == 0) ++len;
    const std::string quoted = Quote(rest.substr(0, len));
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
      if (quoted[i] == '\\' && (quoted[i + 1] == '"' || quoted[i + 1] == '\\')) ++i;
      out.push_back(quoted[i]);
    }
    rest.remove_prefix(len);
  }
  return out;
}

std::vector<std::string_view> SplitNames(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::string TypeName(const std::type_info* type) {
  if (type == nullptr) return "unknown type";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
  std::free(demangled);  // NOLINT(cppcoreguidelines-no-malloc): allocated by the demangler
  return name;
}

// Selection by -run: the pattern is split on '/' and '|' outside brackets and parentheses;
// each alternative is a list of expressions, one per level of the name, each searched
// (unanchored) in the matching part of the name. Levels beyond the pattern match anything.
class nameMatcher {
 public:
  static std::expected<nameMatcher, std::string> Compile(std::string_view pattern) {
    nameMatcher m;
    if (pattern.empty()) return m;
    std::vector<std::vector<std::string>> alternatives(1);
    std::size_t brackets = 0;
    int parens = 0;
    std::string_view s = pattern;
    for (std::size_t i = 0; i < s.size();) {
      switch (s[i]) {
        case '[':
          ++brackets;
          break;
        case ']':
          if (brackets > 0) --brackets;  // an unmatched ']' is legal
          break;
        case '(':
          if (brackets == 0) ++parens;
          break;
        case ')':
          if (brackets == 0) --parens;
          break;
        case '\\':
          ++i;
          break;
        case '/':
        case '|':
          if (brackets == 0 && parens == 0) {
            alternatives.back().emplace_back(s.substr(0, i));
            if (s[i] == '|') alternatives.emplace_back();
            s.remove_prefix(i + 1);
            i = 0;
            continue;
          }
          break;
        default:
          break;
      }
      ++i;
    }
    alternatives.back().emplace_back(s);

    for (const auto& alternative : alternatives) {
      std::vector<std::regex> levels;
      for (std::size_t i = 0; i < alternative.size(); ++i) {
        try {
          levels.emplace_back(alternative[i], std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
          return std::unexpected(fmt::format("invalid regexp for element {} of -run ({}): {}", i,
                                             Quote(alternative[i]), e.what()));
        }
      }
      m.alternatives_.push_back(std::move(levels));
    }
    return m;
  }

  bool Matches(std::string_view full_name) const {
    if (alternatives_.empty()) return true;
    const std::vector<std::string_view> parts = SplitNames(full_name);
    for (const auto& levels : alternatives_) {
      bool ok = true;
      for (std::size_t i = 0; ok && i < parts.size() && i < levels.size(); ++i) {
        ok = std::regex_search(parts[i].begin(), parts[i].end(), levels[i]);
      }
      if (ok) return true;
    }
    return false;
  }

 private:
  std::vector<std::vector<std::regex>> alternatives_;
};

}  // namespace

class checkRunner;

struct T::State {
  checkRunner* runner = nullptr;
  State* parent = nullptr;
  std::string name;
  std::atomic<bool> failed{false};
  std::atomic<bool> skipped{false};

  std::mutex mu;
  // The check's report lines so far (own lines and sub-check blocks), four blanks in.
  std::string output;
  std::vector<std::function<void()>> cleanups;
  // Open helper scopes: the outermost caller per thread.
  std::vector<std::pair<std::thread::id, std::source_location>> helpers;

  void MarkFailed() {
    for (State* s = this; s != nullptr; s = s->parent) s->failed = true;
  }
  void Append(std::string_view text) {
    std::lock_guard lock(mu);
    output.append(text);
  }
};

class checkRunner {
 public:
  checkRunner(const Options& options, std::ostream& out, nameMatcher matcher)
      : options_(options), out_(out), matcher_(std::move(matcher)) {}

  bool Selected(std::string_view name) const { return matcher_.Matches(name); }

  // Runs one check (parent == nullptr) or sub-check to its end: body, then clean-ups last
  // registered first, then its block of the report. Returns true when it did not fail.
  bool Execute(T::State* parent, std::string name, const CheckFunc& fn,
               const std::source_location* where) {
    if (options_.verbose) Write(fmt::format("=== RUN   {}\n", name));

    auto owned = std::make_unique<T::State>();
    owned->runner = this;
    owned->parent = parent;
    owned->name = std::move(name);
    T t(std::move(owned));
    T::State& s = *t.state_;

    const auto start = std::chrono::steady_clock::now();
    std::exception_ptr pass_up;
    Guarded(s, where, pass_up, [&] { fn(t); });
    for (;;) {
      std::function<void()> cleanup;
      {
        std::lock_guard lock(s.mu);
        if (s.cleanups.empty()) break;
        cleanup = std::move(s.cleanups.back());
        s.cleanups.pop_back();
      }
      Guarded(s, where, pass_up, cleanup);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    const bool failed = s.failed;
    if (failed || options_.verbose) {
      const char* verdict = failed ? "FAIL" : s.skipped ? "SKIP" : "PASS";
      std::string block;
      {
        std::lock_guard lock(s.mu);
        block = fmt::format("--- {}: {} ({:.2f}s)\n{}", verdict, s.name, elapsed.count(), s.output);
      }
      if (parent == nullptr) {
        Write(block);
      } else {
        parent->Append(Indent(block));
      }
    }
    if (pass_up && parent != nullptr) std::rethrow_exception(pass_up);
    return !failed;
  }

  bool RunSub(T::State& parent, std::string_view name, const CheckFunc& fn,
              const std::source_location& where) {
    std::string full = Unique(parent.name, Rewrite(name));
    if (!Selected(full)) return true;
    return Execute(&parent, std::move(full), fn, &where);
  }

 private:
  // Runs a body or a clean-up, turning every way it can end into the check's state.
  template <typename F>
  void Guarded(T::State& s, const std::source_location* where, std::exception_ptr& pass_up, F&& f) {
    try {
      std::forward<F>(f)();
    } catch (const endCheck& e) {
      // Ended by an enclosing check's T: finish this one, then keep unwinding the enclosing body.
      for (const T::State* p = s.parent; p != nullptr; p = p->parent) {
        if (e.owner == p && !pass_up) pass_up = std::current_exception();
      }
    } catch (const std::exception& e) {
      Escaped(s, where,
              fmt::format("unexpected exception {}: {}",
                          TypeName(abi::__cxa_current_exception_type()), e.what()));
    } catch (...) {
      Escaped(
          s, where,
          fmt::format("unexpected exception {}", TypeName(abi::__cxa_current_exception_type())));
    }
  }

  // An exception has no source line of its own: a sub-check's is its Run call, a top-level
  // check's line goes without one.
  static void Escaped(T::State& s, const std::source_location* where, std::string_view message) {
    s.Append(where != nullptr ? Decorate(Basename(where->file_name()), where->line(), message)
                              : fmt::format("    {}\n", message));
    s.MarkFailed();
  }

  // The full name of a sub-check; a name used twice under one parent gets "#01", "#02", ...
  std::string Unique(std::string_view parent, const std::string& sub) {
    std::string name = fmt::format("{}/{}", parent, sub);
    bool empty = sub.empty();
    for (;;) {
      auto [it, fresh] = names_.try_emplace(name, 1);
      if (!empty && fresh) return name;
      const int next = fresh ? 0 : it->second++;
      name = fmt::format("{}#{:02}", name, next);
      empty = false;
    }
  }

  void Write(std::string_view text) {
    out_ << text;
    out_.flush();
  }

  const Options& options_;
  std::ostream& out_;
  nameMatcher matcher_;
  std::map<std::string, int, std::less<>> names_;
};

T::T(std::unique_ptr<State> state) : state_(std::move(state)) {}
T::~T() = default;

const std::string& T::Name() const {
  return state_->name;
}
bool T::Failed() const {
  return state_->failed;
}
bool T::Skipped() const {
  return state_->skipped;
}

void T::Record(Kind kind, const std::source_location& loc, std::string message) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    std::source_location at = loc;
    const auto self = std::this_thread::get_id();
    for (const auto& [thread, caller] : s.helpers) {
      if (thread == self) at = caller;
    }
    s.output.append(Decorate(Basename(at.file_name()), at.line(), message));
  }
  if (kind == Kind::kFail) s.MarkFailed();
}

void T::EndNow(bool skip) {
  if (skip) state_->skipped = true;
  throw endCheck{state_.get()};
}

void T::Fail() {
  state_->MarkFailed();
}

void T::FailNow() {
  state_->MarkFailed();
  EndNow(false);
}

void T::SkipNow() {
  EndNow(true);
}

void T::Cleanup(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  state_->cleanups.push_back(std::move(fn));
}

bool T::Run(std::string_view name, const CheckFunc& fn, std::source_location loc) {
  return state_->runner->RunSub(*state_, name, fn, loc);
}

T::HelperScope T::Helper(std::source_location caller) {
  return HelperScope(*this, caller);
}

// `previous_` holds the caller of an enclosing helper on this thread; that one stays in force.
T::HelperScope::HelperScope(T& t, std::source_location caller) : t_(t) {
  State& s = *t_.state_;
  std::lock_guard lock(s.mu);
  const auto self = std::this_thread::get_id();
  for (const auto& [thread, outer] : s.helpers) {
    if (thread == self) {
      previous_ = outer;
      return;
    }
  }
  s.helpers.emplace_back(self, caller);
}

T::HelperScope::~HelperScope() {
  if (previous_) return;
  State& s = *t_.state_;
  std::lock_guard lock(s.mu);
  const auto self = std::this_thread::get_id();
  std::erase_if(s.helpers, [&](const auto& h) { return h.first == self; });
}

int Run(std::span<const Check> checks, const Options& options, std::ostream& out) {
  auto matcher = nameMatcher::Compile(options.run);
  if (!matcher) {
    out << matcher.error() << "\nFAIL\n";
    out.flush();
    return 1;
  }
  checkRunner runner(options, out, std::move(*matcher));
  bool ran = false;
  bool failed = false;
  for (const Check& check : checks) {
    if (!runner.Selected(check.name)) continue;
    ran = true;
    if (!runner.Execute(nullptr, check.name, check.func, nullptr)) failed = true;
  }
  if (!ran) out << "warning: no checks to run\n";
  out << (failed ? "FAIL\n" : "PASS\n");
  out.flush();
  return failed ? 1 : 0;
}

namespace {

void Usage(std::string_view program) {
  std::cerr << fmt::format(
      "usage: {} [-v] [-run regexp]\n"
      "  -v            announce every check and print its lines, also when it passes\n"
      "  -run regexp   run only the checks whose names match regexp; after '/', the\n"
      "                sub-checks whose names match\n",
      program);
}

}  // namespace

int Main(int argc, char** argv, std::span<const Check> checks) {
  const std::string_view program = Basename(argc > 0 ? argv[0] : "check");
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Options may be written with one dash or two.
    if (arg.starts_with("--") && arg.size() > 2) arg.remove_prefix(1);
    if (arg == "-v" || arg == "-v=true" || arg == "-v=1") {
      options.verbose = true;
    } else if (arg == "-v=false" || arg == "-v=0") {
      options.verbose = false;
    } else if (arg == "-run") {
      if (i + 1 >= argc) {
        std::cerr << "option needs an argument: -run\n";
        Usage(program);
        return 2;
      }
      options.run = argv[++i];
    } else if (arg.starts_with("-run=")) {
      options.run = arg.substr(5);
    } else if (arg == "-h" || arg == "-help") {
      Usage(program);
      return 0;
    } else {
      std::cerr << fmt::format(
          "{}: {}\n", arg.starts_with('-') ? "unknown option" : "unexpected argument", argv[i]);
      Usage(program);
      return 2;
    }
  }
  if (auto matcher = nameMatcher::Compile(options.run); !matcher) {
    std::cerr << matcher.error() << '\n';
    Usage(program);
    return 2;
  }
  return Run(checks, options, std::cout);
}

}  // namespace velk::check
