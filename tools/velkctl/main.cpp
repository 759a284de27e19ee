// velkctl: the operator's tool for a velk storage schema: versioned migrations, retention, and
// the rescues that otherwise need a program written for them (stale operations, expired leases,
// dead letters). Usage: velkctl [--database-url URL] [--json] COMMAND ...; the URL may also
// come from VELK_DATABASE_URL. `velkctl --help` and `velkctl COMMAND --help` list everything.
//
// Exit status (scripts may rely on it):
//   0  done
//   1  the command failed at the server (nothing or part of it done; the message says which)
//   2  bad usage: unknown command or flag, malformed value, missing --yes
//   3  no database: no URL, a malformed URL, or a server that cannot be reached or refuses us
//   4  the schema refuses the command: newer than this program, drifted from its migration
//      files, a gap in its version history, older than the command needs, or missing (no
//      schema that search_path names exists, and migrate up may not create it)
//
// Output goes to standard output as an aligned table, or as JSON with --json; errors go to
// standard error as one line "velkctl: ...", or with --json as one JSON object {"error": "..."},
// with the same exit status. Every line printed passes through the redaction of passwords: any
// written as a URL's user information or as password=..., and in messages also the URL's and
// those of any connection string on the command line, wherever a mistyped command line puts them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/velkctl/output.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/pg/pool.hpp"
#include "velk/storage/health.hpp"
#include "velk/storage/lifecycle.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/roles.hpp"

namespace velk::ctl {
namespace {

using storage::PgStore;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The enum is unscoped so its values convert to the int that actions and Fail return. Scripts read
// these numbers, so a new case needs a new value and must not renumber the old ones.
enum ExitCode : int {
  kDone = 0,
  kFailed = 1,
  kUsage = 2,
  kNoDatabase = 3,
  kSchemaRefused = 4,
};

// Bounds the opening of the store alone. The calls that follow run under Tool::ctx, so a long
// prune or migration is not cut off after 20 seconds.
constexpr Duration kConnectTimeout = 20s;

// A schema that does not exist is refused as one below every version is.
int failedCode(const Error& err) {
  // Used where a call can be the first to find the schema absent: Open, migrate status and the
  // lifecycle commands. The up and down actions test the same error themselves, among the others
  // that mean a refusal.
  return Is(err, storage::ErrSchemaMissing) ? kSchemaRefused : kFailed;
}

// What every command shares: the global flags and the store, opened on first use.
class Tool {
 public:
  // Filled by CLI11 from --database-url or, when that flag is not given, from the environment.
  // Empty means neither was given, which Open turns into exit status 3.
  std::string url;
  // Set by a scan in run before CLI11 parses, so Fail already picks the right form for errors in
  // the command line itself.
  bool asJson = false;
  // Every word of the command line, and the value of each --flag=value: any of them may be a
  // connection string given in the wrong place, whose password must not be printed.
  std::vector<std::string> words;

  // `text` without a password: those of the URL and of the words, and any written in it.
  std::string Redacted(std::string_view text) const {
    // Works on a copy, so the list of words stays as run filled it. The URL is added at call time
    // because it is not known until parsing is done.
    std::vector<std::string> conninfos = words;
    conninfos.push_back(url);
    return pg::RedactPasswords(text, conninfos);
  }

  // The error as one line on standard error (the server's multi-line messages are joined), or
  // as one JSON object under --json.
  int Fail(int code, std::string_view message) const {
    // Runs of whitespace shrink to one space, written only when a further character follows and
    // the line has begun. "\n a\n\n  b \n" therefore becomes "a b", with nothing left at either
    // end.
    std::string line;
    bool blank = false;
    for (char c : message) {
      const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
      if (space) {
        blank = true;
        continue;
      }
      if (blank && !line.empty()) line += ' ';
      blank = false;
      line += c;
    }
    // The redaction comes before the JSON dump, so it sees the message as written and not with its
    // quotes and backslashes escaped.
    line = Redacted(line);
    if (asJson) {
      std::fprintf(stderr, "%s\n", json{{"error", line}}.dump().c_str());
    } else {
      std::fprintf(stderr, "velkctl: %s\n", line.c_str());
    }
    // The code is handed back unchanged so that an action can print and leave in one statement:
    // return tool.Fail(...).
    return code;
  }

  // Standard output, with any password written in it as a URL's or as password=... hidden.
  // Only those: the passwords given are hidden from messages, not searched for in the data, where
  // a short one would mangle values that merely contain it.
  static std::string Shown(std::string_view text) { return pg::RedactPasswords(text); }
  // Adds no line break, so callers pass text that already ends in one.
  void Out(std::string_view text) const { std::fputs(Shown(text).c_str(), stdout); }

  // The store, opened with no migration applied, and the schema checked: refused when it is
  // newer than this program, drifted or has a gap, or when it is below `needs`.
  std::optional<int> Open(std::int64_t needs, bool checkSchema = true) {
    // The result is empty when the store is ready; otherwise it is the exit status, and the
    // message is already printed. Callers return *code at once and must not print a second error.
    if (url.empty()) {
      return Fail(kNoDatabase, "no database: give --database-url or set VELK_DATABASE_URL");
    }
    // The deadline context is cancelled as soon as the open returns, before its result is
    // examined, so success and failure both release it.
    auto [connect, cancel] = WithTimeout(ctx, kConnectTimeout);
    auto opened = storage::OpenPgStore(connect, url);
    cancel();
    if (!opened) return Fail(kNoDatabase, opened.error().Message());
    // Set before the early return below, because the migrate commands skip the schema check but
    // still call Store().
    store = std::move(*opened);
    // The migrate commands pass false. They have to reach a schema that the checks below would
    // refuse, in order to list it or change it, and they map its errors to an exit status
    // themselves.
    if (!checkSchema) return std::nullopt;
    auto status = store->Migrations()->Status(ctx);
    if (!status) return Fail(failedCode(status.error()), status.error().Message());
    // Tested before the version: a schema that drifted or is too new may well have a high enough
    // number, and advice to run migrate up would not fit it.
    if (status->Problem) return Fail(kSchemaRefused, status->Problem.Message());
    // For example ops show needs version 4: at version 3 it stops here with exit status 4, before
    // any query that relies on the newer tables. Raise the number passed by a command when it
    // starts to use something a later migration adds.
    if (status->Current < needs) {
      return Fail(kSchemaRefused,
                  fmt::format("the schema is at version {}; this command needs version {} "
                              "(run velkctl migrate up)",
                              status->Current, needs));
    }
    return std::nullopt;
  }

  // Dereferences a pointer that is null until Open has succeeded, so every action that uses the
  // store calls Open first.
  PgStore& Store() const { return *store; }

  // `extra` holds members that stand beside the rows in the JSON document, such as prune's
  // dry_run. The text table has no place for them and drops them, so a caller that wants them read
  // there prints them itself. Returning kDone lets an action end with return tool.Print(...).
  int Print(const Table& table, json extra = json::object()) const {
    if (asJson) {
      extra["rows"] = table.Json();
      return PrintJson(std::move(extra));
    }
    Out(table.Text());
    return kDone;
  }

  // The strings are shown as Out shows text, one by one, so that the document stays valid JSON.
  int PrintJson(json doc) const {
    // The document was taken by value, so hiding passwords here leaves the caller's data as it
    // was.
    redactStrings(doc);
    std::printf("%s\n", doc.dump(2).c_str());
    return kDone;
  }

  // Looks at standard error and not standard output, because the progress line goes there: sending
  // the table to a file keeps the progress visible. Under --json it is false, so standard error
  // stays free of control sequences.
  bool Terminal() const { return !asJson && isatty(STDERR_FILENO) != 0; }

  // Passed to the store calls of every command. Only the connect in Open derives a context with a
  // timeout from it.
  const Context ctx = Background();

 private:
  // Walks arrays and objects to any depth and replaces string values in place. Iterating an object
  // yields its values, so the keys are left alone, as are numbers, booleans and nulls.
  static void redactStrings(json& j) {
    if (j.is_string()) {
      j = Shown(j.get<std::string>());
    } else if (j.is_structured()) {
      for (auto& v : j) redactStrings(v);
    }
  }

  // Owns the store until the Tool goes out of scope at the end of run, so references taken through
  // Store() stay valid for the whole action.
  std::unique_ptr<PgStore> store;
};

// A subcommand sets the action to run once the command line has been read.
using Action = std::function<int()>;

// CLI11 calls the callback while it is still parsing, so the callback only records the action, and
// run starts it after the parse has succeeded. The slot is held by reference and must outlive the
// parse; it is a local of run.
void onRun(CLI::App* cmd, Action& slot, Action action) {
  cmd->callback([&slot, action = std::move(action)] { slot = action; });
}

// A duration flag (e.g. "30d"), checked while the command line is read; a timeout flag
// (`timeout`) takes milliseconds too.
CLI::Option* addDuration(CLI::App* cmd, const std::string& name, std::string& text,
                         const std::string& help, bool timeout = false) {
  // One text serves both the help and the error, so a refused value is answered with the same list
  // of units that the help shows.
  const std::string units = timeout ? "a number and a unit: ms, s, m, h, d, w; e.g. 500ms, 5s"
                                    : "a number and a unit: s, m, h, d, w; e.g. 30d, 1h30m";
  return cmd->add_option(name, text, help + " (" + units + ")")
      ->check(CLI::Validator(
          [units, timeout](std::string& value) -> std::string {
            // An empty string tells CLI11 that the value is accepted. The validator sees values
            // that are given, not a default already stored in the variable, so every default text
            // has to parse without this check.
            if (timeout ? ParseTimeout(value) : ParseDuration(value)) return {};
            return fmt::format("invalid duration \"{}\" ({})", value, units);
          },
          "DURATION"));
}

Duration durationOf(const std::string& text) {
  // There is no test for a failed parse, so the text must have passed addDuration's check or be a
  // default known to parse. A flag that may be left empty, such as --due-in, has to be tested for
  // that first.
  return *ParseDuration(text);  // checked by the validator
}

Duration timeoutOf(const std::string& text) {
  // Belongs to flags added with `timeout` true. The two parsers accept different units, so text
  // checked by one must not be read by the other: 500ms is a timeout but is not offered for a
  // duration.
  return *ParseTimeout(text);  // checked by the validator
}

// The runner for `migrate up` and `migrate down`: --lock-timeout, when given, in place of the
// library's default.
storage::MigrationOptions migrationOptions(const std::string& lockTimeout) {
  storage::MigrationOptions options;
  // Empty means that the flag was not given, and the value set by the MigrationOptions constructor
  // stays.
  if (!lockTimeout.empty()) options.LockTimeout = timeoutOf(lockTimeout);
  return options;
}

std::string lockTimeoutHelp() {
  // The figures come from a default-constructed value, the same source migrationOptions starts
  // from, so the help follows when the library's defaults change.
  const storage::MigrationOptions defaults;
  return fmt::format(
      "How long each statement may wait for a table lock (default {}s); while it waits, "
      "writers of that table wait behind it. A step that times out is rolled back and tried "
      "again, {} attempts in all, then the command fails naming the backend that holds the "
      "table",
      std::chrono::duration_cast<std::chrono::seconds>(defaults.LockTimeout).count(),
      defaults.Retry.MaxAttempts);
}

// ---- migrate ----

void addMigrate(CLI::App& root, Tool& tool, Action& action) {
  CLI::App* migrate = root.add_subcommand("migrate", "Versioned schema migrations");
  // A bare "velkctl migrate" is a parse error because of this, and ends as bad usage rather than
  // doing nothing.
  migrate->require_subcommand(1);

  CLI::App* status = migrate->add_subcommand(
      "status", "The schema's version, and each migration: applied (when), pending or unknown");
  onRun(status, action, [&tool] {
    // With the check off, the version argument is not looked at. A schema that has a problem can
    // therefore still be listed below, which is when the listing is needed most.
    if (auto code = tool.Open(0, false)) return *code;
    auto s = tool.Store().Migrations()->Status(tool.ctx);
    if (!s) return tool.Fail(failedCode(s.error()), s.error().Message());
    // Each column is a pair: the heading for the text table and the member name for JSON. The
    // names are what scripts read, so a heading can change freely but a name cannot.
    Table t({{"VERSION", "version"},
             {"NAME", "name"},
             {"STATE", "state"},
             {"APPLIED AT", "applied_at"},
             {"NOTE", "note"}});
    for (const auto& v : s->Versions) {
      // The later tests override the earlier ones. A version this program does not know is shown
      // as unknown even when it is applied, and a differing checksum replaces the note about an
      // inferred version.
      std::string state = v.Applied ? "applied" : "pending";
      if (!v.Known) state = "unknown";
      std::string note;
      if (v.Inferred) note = s->Recorded ? "recognised" : "present, not recorded";
      if (v.Drifted) note = "checksum differs";
      // Each cell is likewise a pair, text first and JSON value second, in the order of the
      // columns. Here the version is printed as text but stays a number in JSON.
      t.Add({{std::to_string(v.Version), v.Version},
             {v.Name, v.Name},
             {state, state},
             {TimeText(v.AppliedAt), TimeJson(v.AppliedAt)},
             {note, note}});
    }
    if (tool.asJson) {
      // Print's status is dropped here and below, because the exit status depends on the problem
      // tested after it.
      tool.Print(t, {{"current", s->Current},
                     {"latest", s->Latest},
                     {"recorded", s->Recorded},
                     {"problem", s->Problem ? json(s->Problem.Message()) : json(nullptr)}});
    } else {
      tool.Out(fmt::format("schema version {} of {}{}\n", s->Current, s->Latest,
                           s->Recorded ? "" : " (no version recorded yet: migrate up records it)"));
      tool.Print(t);
    }
    // The listing is already out at this point, so the operator sees the state of every migration
    // as well as the refusal. Under --json the problem is both a member of the document and the
    // error object on standard error.
    if (s->Problem) return tool.Fail(kSchemaRefused, s->Problem.Message());
    // The cast is needed because a lambda without a declared return type must return one type
    // throughout: the other returns are int, and a bare kDone would be an ExitCode and not
    // compile.
    return static_cast<int>(kDone);
  });

  // Shared by up and down, which copy it into their actions. They run after addMigrate has
  // returned, so capturing this local by reference would leave them with a dangling one; the Tool
  // it refers to lives in run.
  const auto printSteps = [&tool](const std::vector<storage::MigrationStep>& steps,
                                  std::string_view verb) {
    Table t({{"VERSION", "version"}, {"NAME", "name"}, {"DONE", "done"}});
    for (const auto& s : steps) {
      // A step marked Recognised says so whatever the verb is, so the table tells it from one that
      // this run applied.
      const std::string done = s.Recognised ? "recognised" : std::string(verb);
      t.Add({{std::to_string(s.Version), s.Version}, {s.Name, s.Name}, {done, done}});
    }
    // The sentence is for people. Under --json an empty run still prints a document with an empty
    // list of rows, so a script reads the same shape every time.
    if (!tool.asJson && steps.empty()) {
      tool.Out("nothing to do\n");
      return static_cast<int>(kDone);
    }
    return tool.Print(t);
  };

  CLI::App* up = migrate->add_subcommand(
      "up",
      "Create the schema that search_path names if it does not exist, record an unversioned "
      "schema, then apply the pending migrations in order");
  // The flag values live on the heap because CLI11 writes them during the parse and the action
  // reads them later, both after this function has returned. The other commands keep their flags
  // in the same way.
  auto to = std::make_shared<std::optional<std::int64_t>>();
  auto upLockTimeout = std::make_shared<std::string>();
  // The optional keeps "not given" apart from every number, 0 included. An empty one is passed on
  // to Up as it is.
  up->add_option("--to", *to, "Stop at this version (default: the newest)");
  addDuration(up, "--lock-timeout", *upLockTimeout, lockTimeoutHelp(), true);
  onRun(up, action, [&tool, to, upLockTimeout, printSteps] {
    // Opened without the schema check: a missing schema would be refused there, before Up had the
    // chance to create it.
    if (auto code = tool.Open(0, false)) return *code;
    storage::MigrationOptions options = migrationOptions(*upLockTimeout);
    // The owner's command: a schema that search_path names and that does not exist is made.
    options.CreateSchema = true;
    // The runner is made from this command's own options, unlike Migrations(), which status uses.
    // Lock timeout and schema creation take effect only through it.
    auto steps = tool.Store().NewMigrations(options)->Up(tool.ctx, *to);
    if (!steps) {
      const Error& e = steps.error();
      // These four errors say that the schema does not allow the command and give exit status 4.
      // Anything else, such as a lock that was not obtained, is a failure at the server and gives
      // 1.
      const bool refused = Is(e, storage::ErrSchemaTooNew) || Is(e, storage::ErrMigrationDrift) ||
                           Is(e, storage::ErrMigrationGap) || Is(e, storage::ErrSchemaMissing);
      // The version came from the command line, so a target that the runner rejects counts as bad
      // usage although it was found after connecting.
      if (Is(e, storage::ErrInvalidMigrationTarget)) return tool.Fail(kUsage, e.Message());
      return tool.Fail(refused ? kSchemaRefused : kFailed, e.Message());
    }
    return printSteps(*steps, "applied");
  });

  CLI::App* down = migrate->add_subcommand(
      "down",
      "Revert the migrations above --to, newest first (drops their tables and columns "
      "with their data; needs --yes)");
  // The initial 0 is not used as a target, because --to is required below: going down has no
  // default, unlike up.
  auto downTo = std::make_shared<std::int64_t>(0);
  auto yes = std::make_shared<bool>(false);
  down->add_option("--to", *downTo, "The version to go down to")->required();
  down->add_flag("--yes", *yes, "Confirm: the reverted migrations' data is lost");
  auto downLockTimeout = std::make_shared<std::string>();
  addDuration(down, "--lock-timeout", *downLockTimeout, lockTimeoutHelp(), true);
  onRun(down, action, [&tool, downTo, yes, downLockTimeout, printSteps] {
    // Tested before the store is opened, so a run without the confirmation touches no database and
    // ends with status 2 even when the server is down.
    if (!*yes) {
      return tool.Fail(kUsage, "migrate down drops tables and columns with their data: add --yes");
    }
    if (auto code = tool.Open(0, false)) return *code;
    auto steps =
        tool.Store().NewMigrations(migrationOptions(*downLockTimeout))->Down(tool.ctx, *downTo);
    if (!steps) {
      const Error& e = steps.error();
      if (Is(e, storage::ErrInvalidMigrationTarget)) return tool.Fail(kUsage, e.Message());
      // The same sorting of errors as in up. An error added to one of the two lists most likely
      // belongs in the other.
      const bool refused = Is(e, storage::ErrSchemaTooNew) || Is(e, storage::ErrMigrationDrift) ||
                           Is(e, storage::ErrMigrationGap) || Is(e, storage::ErrSchemaMissing);
      return tool.Fail(refused ? kSchemaRefused : kFailed, e.Message());
    }
    return printSteps(*steps, "reverted");
  });
}

// ---- prune ----

struct PruneFlags {
  // Durations are kept as the text that was typed, and durationOf turns them into values when the
  // action runs. The texts set here are also the defaults that --help shows where
  // capture_default_str is used.
  std::string olderThan;
  std::string deliveryWindow = "7d";
  bool dryRun = false;
  // 0 stands for "not given" and is passed on in the request as it is. It cannot be typed, because
  // the flag accepts positive numbers only.
  std::int64_t batchPages = 0;
  // 100 means no pause at all. The flag's range starts at 1, which the division in the pause
  // relies on.
  std::int64_t duty = 100;
};

void addPrune(CLI::App& root, Tool& tool, Action& action) {
  CLI::App* prune = root.add_subcommand(
      "prune",
      "Delete history older than --older-than, in short batches: ended operations "
      "with their events, published events, succeeded and dead webhook deliveries, "
      "provider delivery records");
  auto f = std::make_shared<PruneFlags>();
  addDuration(prune, "--older-than", f->olderThan, "Age of the history to delete")->required();
  addDuration(prune, "--delivery-window", f->deliveryWindow,
              "The providers' redelivery window: provider delivery records are kept for the "
              "longer of this and --older-than")
      ->capture_default_str();
  prune->add_flag("--dry-run", f->dryRun, "Count what would be deleted; delete nothing");
  prune
      ->add_option("--duty", f->duty,
                   "Percent of the time spent deleting: after each batch, pause so that "
                   "batches take this share (e.g. 33 on a small machine beside busy workers)")
      ->capture_default_str()
      ->check(CLI::Range(1, 100));
  prune
      ->add_option(
          "--batch-pages", f->batchPages,
          fmt::format("Table pages per batch (default {})", storage::kDefaultPruneBatchPages))
      ->check(CLI::PositiveNumber);
  onRun(prune, action, [&tool, f] {
    if (auto code = tool.Open(1)) return *code;
    // Read once, so that all four tables are cut against the same instant however long the earlier
    // ones take.
    const Time now = Time::Now();
    const Duration age = durationOf(f->olderThan);
    // With --older-than 30d and the default window of 7d this is 30d. With --older-than 1d it is
    // 7d: the other tables lose what is older than a day, while provider delivery records stay for
    // the week in which a provider may send again.
    const Duration window = std::max(age, durationOf(f->deliveryWindow));
    storage::RetentionStore& r = *tool.Store().Retention();
    using Call = Result<storage::PruneResult> (storage::RetentionStore::*)(
        const Context&, const storage::PruneRequest&);
    // One row per table, so that a single loop does the timing, progress and error handling.
    // Another table needs a row here with a method of the same signature.
    struct Step {
      const char* table;
      Call call;
      Duration age;
    };
    // The tables are pruned in this order, and a failure ends the command, so the ones after the
    // failing table are not touched.
    const Step steps[] = {
        {"operations", &storage::RetentionStore::PruneOperations, age},
        {"operation_events", &storage::RetentionStore::PruneEvents, age},
        {"webhook_deliveries", &storage::RetentionStore::PruneWebhookDeliveries, age},
        {"provider_deliveries", &storage::RetentionStore::PruneProviderDeliveries, window},
    };
    // The heading changes with --dry-run but the JSON name stays "rows". A script tells the two
    // apart by the dry_run member added at the end.
    Table t({{"TABLE", "table"},
             {f->dryRun ? "WOULD DELETE" : "DELETED", "rows"},
             {"WITH THEM", "related_rows"},
             {"BEFORE", "before"},
             {"BATCHES", "batches"}});
    const bool progress = tool.Terminal() && !f->dryRun;
    for (const Step& s : steps) {
      const auto started = std::chrono::steady_clock::now();
      auto lastShown = started;
      // The cutoff is the common instant less this table's age: at noon on the 31st, 30d gives
      // noon on the 1st of the same month.
      storage::PruneRequest req{.Before = now.Add(-s.age),
                                .DryRun = f->dryRun,
                                .BatchPages = f->batchPages,
                                .Progress = {}};
      // The first batch is timed from here. The callback below holds this and other locals by
      // reference, which is sound because the prune call is made and finished within the same turn
      // of the loop.
      auto batchEnd = std::chrono::steady_clock::now();
      const std::int64_t duty = f->duty;
      req.Progress = [&, duty](const storage::PruneResult& so) {
        // Called between batches: the pause that keeps the prune to its share of the time.
        if (duty < 100 && !f->dryRun) {
          // The time since the last pause ended, which is the time the batch took.
          const auto took = std::chrono::steady_clock::now() - batchEnd;
          // With --duty 33, a batch of 1 s is followed by 1 s * 67 / 33, about 2.03 s, so deleting
          // takes 33% of the whole. Multiplying before dividing matters, since these are whole
          // clock ticks and (100 - duty) / duty alone would be cut to 2.
          std::this_thread::sleep_for(took * (100 - duty) / duty);
          // Read again after the sleep; otherwise the pause would count as work and each one would
          // lengthen the next.
          batchEnd = std::chrono::steady_clock::now();
        }
        if (!progress) return;
        const auto at = std::chrono::steady_clock::now();
        // At most five updates a second, however short the batches are. A table that is done
        // within the first 200 ms shows no progress line.
        if (at - lastShown < 200ms) return;
        lastShown = at;
        const double secs = std::chrono::duration<double>(at - started).count();
        const std::int64_t rows = so.Rows + so.RelatedRows;
        // The carriage return goes back to the start of the line and \033[K clears what is left of
        // the old text, so the figure is rewritten in place without scrolling.
        std::fputs(
            tool.Redacted(fmt::format("\r{}: {} rows deleted, {:.0f} rows/s\033[K", s.table, rows,
                                      secs > 0 ? static_cast<double>(rows) / secs : 0.0))
                .c_str(),
            stderr);
      };
      auto res = (r.*s.call)(tool.ctx, req);
      // Wipes the progress line before the next table, the result or an error is written, so that
      // none of them starts in the middle of it.
      if (progress) std::fprintf(stderr, "\r\033[K");
      if (!res) {
        // The tables finished before the failure have really lost their rows, so they are reported
        // before the error. Under --json only the error object is printed.
        if (t.Size() > 0 && !tool.asJson) tool.Print(t);
        return tool.Fail(kFailed, res.error().Message());
      }
      // Taken from the request and not from the common instant, because the row for
      // provider_deliveries may have an earlier cutoff than the others.
      const std::string before = req.Before.RFC3339Nano();
      t.Add({{s.table, s.table},
             {std::to_string(res->Rows), res->Rows},
             {std::to_string(res->RelatedRows), res->RelatedRows},
             {before, before},
             {std::to_string(res->Batches), res->Batches}});
    }
    return tool.Print(t, {{"dry_run", f->dryRun}});
  });
}

// ---- ops, leases ----

Table operationTable(const std::vector<core::Operation>& ops) {
  Table t({{"ID", "id"},
           {"REPO", "repo_id"},
           {"TYPE", "type"},
           {"STATE", "state"},
           {"CREATED BY", "created_by"},
           {"UPDATED AT", "updated_at"}});
  for (const auto& op : ops) {
    t.Add({{op.ID, op.ID},
           {op.RepoID, op.RepoID},
           {op.Type.value, op.Type.value},
           {op.State.value, op.State.value},
           {op.CreatedBy, op.CreatedBy},
           {TimeText(op.UpdatedAt), TimeJson(op.UpdatedAt)}});
  }
  return t;
}

// The stale operations, each with the last sign of life it is sorted by.
Table staleTable(const std::vector<storage::StaleOperation>& stale) {
  // Kept apart from operationTable for its last column. UPDATED AT alone can mislead: an operation
  // last changed at 10:00 with a heartbeat at 10:20 has 10:20 as its last sign of life.
  Table t({{"ID", "id"},
           {"REPO", "repo_id"},
           {"TYPE", "type"},
           {"STATE", "state"},
           {"CREATED BY", "created_by"},
           {"UPDATED AT", "updated_at"},
           {"LAST SIGN OF LIFE", "last_sign_of_life"}});
  for (const auto& s : stale) {
    const core::Operation& op = s.Operation;
    t.Add({{op.ID, op.ID},
           {op.RepoID, op.RepoID},
           {op.Type.value, op.Type.value},
           {op.State.value, op.State.value},
           {op.CreatedBy, op.CreatedBy},
           {TimeText(op.UpdatedAt), TimeJson(op.UpdatedAt)},
           {TimeText(s.LastSignOfLife), TimeJson(s.LastSignOfLife)}});
  }
  return t;
}

// Declared ahead because addOps adds these commands to the same "ops" group, while their helpers
// stand further down.
void addOpsLifecycle(CLI::App* ops, Tool& tool, Action& action);

void addOps(CLI::App& root, Tool& tool, Action& action) {
  CLI::App* ops = root.add_subcommand(
      "ops", "Running operations whose worker went silent, and one operation's attempts");
  ops->require_subcommand(1);
  struct Flags {
    // The library's constant is written out as text, so that --help can show it and durationOf can
    // read it like a typed value. DurationText must therefore produce what ParseDuration accepts.
    std::string olderThan = DurationText(storage::kDefaultStaleAfter);
    std::int64_t limit = 100;
  };
  // Both commands come from one loop, so they take the same flags with the same defaults, and what
  // "stale" lists is chosen by the same cutoff that "fail-stale" acts on.
  for (const bool fail : {false, true}) {
    CLI::App* cmd = ops->add_subcommand(
        fail ? "fail-stale" : "stale",
        fail ? "Fail running operations with no sign of life (a change or a heartbeat) for "
               "--older-than; their workers are refused when they finish"
             : "List running operations with no sign of life for --older-than, and the last "
               "one each gave (the later of its last change and its last heartbeat), oldest "
               "first");
    // Made anew in each turn of the loop, so the two commands do not share values. `fail` is
    // captured by value for the same reason.
    auto f = std::make_shared<Flags>();
    addDuration(cmd, "--older-than", f->olderThan, "Silence that counts as dead")
        ->capture_default_str();
    cmd->add_option("--limit", f->limit, "At most this many")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    onRun(cmd, action, [&tool, f, fail] {
      if (auto code = tool.Open(2)) return *code;
      const Time now = Time::Now();
      // An operation whose last sign of life is before this instant counts as silent: with
      // --older-than 10m at 12:00 the cutoff is 11:50.
      const Time since = now.Add(-durationOf(f->olderThan));
      if (fail) {
        // The call gets both instants, the cutoff and the present, and returns the operations it
        // failed. These are printed as they stand afterwards, not as they were found.
        auto res =
            tool.Store().OperationQueue()->FailStaleOperations(tool.ctx, since, now, f->limit);
        if (!res) return tool.Fail(kFailed, res.error().Message());
        return tool.Print(operationTable(*res));
      }
      auto res = tool.Store().StaleOperations()->ListStaleOperationsWithLastSign(tool.ctx, since,
                                                                                 f->limit);
      if (!res) return tool.Fail(kFailed, res.error().Message());
      return tool.Print(staleTable(*res));
    });
  }
  addOpsLifecycle(ops, tool, action);
}

// ---- ops show, ops retry: the lifecycle of one operation ----

// The schema version that holds attempts, due instants and errors.
constexpr std::int64_t kLifecycleVersion = 4;

// The answer to a lifecycle call that failed: what an operator reads, and the status.
int lifecycleFailure(const Tool& tool, const Error& err, const std::string& id) {
  // An unknown id is a plain failure with status 1 and a message that repeats the id. It is tested
  // first, so that it does not end in the general case at the bottom.
  if (Is(err, storage::ErrOperationNotFound)) {
    return tool.Fail(kFailed, fmt::format("no operation with id \"{}\"", id));
  }
  // Open has already asked for version 4, so this handles a store call that reports the migration
  // missing all the same. It gives the same status and the same advice as Open.
  if (Is(err, storage::ErrLifecycleMigrationMissing)) {
    return tool.Fail(kSchemaRefused, err.Message() + " (run velkctl migrate up)");
  }
  return tool.Fail(failedCode(err), err.Message());
}

// The status of one operation as "name  value" lines, or as JSON members.
void addStatus(const storage::OperationStatus& s, std::string& text, json& doc) {
  const core::Operation& op = s.Operation;
  // Fills both forms at once, and the caller prints one of them. In the text an empty error or
  // worker is shown as "-", while the JSON keeps the empty string, so a script need not know about
  // the dash.
  const std::pair<std::string, std::string> lines[] = {
      {"id", op.ID},
      {"repo", op.RepoID},
      {"type", op.Type.value},
      {"state", op.State.value},
      {"created at", TimeText(op.CreatedAt)},
      {"updated at", TimeText(op.UpdatedAt)},
      {"attempt", std::to_string(s.Attempt)},
      {"attempts counted", std::to_string(s.AttemptsCounted)},
      {"due at", TimeText(s.DueAt)},
      {"last error", s.LastError.empty() ? "-" : s.LastError},
      {"worker", s.Worker.empty() ? "-" : s.Worker},
  };
  for (const auto& [name, value] : lines) {
    // The names are padded to 18 columns. The longest, "attempts counted", has 16 characters and
    // so leaves two spaces; a name of 18 or more would run into its value.
    text += fmt::format("{:<18}{}\n", name, value);
  }
  doc["id"] = op.ID;
  doc["repo_id"] = op.RepoID;
  doc["type"] = op.Type.value;
  doc["state"] = op.State.value;
  doc["created_at"] = TimeJson(op.CreatedAt);
  doc["updated_at"] = TimeJson(op.UpdatedAt);
  doc["attempt"] = s.Attempt;
  doc["attempts_counted"] = s.AttemptsCounted;
  doc["due_at"] = TimeJson(s.DueAt);
  doc["last_error"] = s.LastError;
  doc["worker"] = s.Worker;
}

void addOpsLifecycle(CLI::App* ops, Tool& tool, Action& action) {
  CLI::App* show = ops->add_subcommand(
      "show",
      "One operation: its state, attempt, attempts counted against a retry policy, due instant, "
      "last error and worker, and every attempt (started, ended, outcome, error, worker)");
  auto showID = std::make_shared<std::string>();
  show->add_option("ID", *showID, "The operation's id")->required();
  onRun(show, action, [&tool, showID] {
    if (auto code = tool.Open(kLifecycleVersion)) return *code;
    storage::OperationLifecycleStore* lc = tool.Store().OperationLifecycle();
    // Read before the attempts, so that an unknown id is reported from here, and nothing is
    // printed until both reads have succeeded.
    auto status = lc->GetOperationStatus(tool.ctx, *showID);
    if (!status) return lifecycleFailure(tool, status.error(), *showID);
    auto attempts = lc->ListAttempts(tool.ctx, *showID);
    if (!attempts) return lifecycleFailure(tool, attempts.error(), *showID);
    std::string text;
    json doc = json::object();
    addStatus(*status, text, doc);
    Table t({{"ATTEMPT", "number"},
             {"STARTED AT", "started_at"},
             {"ENDED AT", "ended_at"},
             {"OUTCOME", "outcome"},
             {"WORKER", "worker"},
             {"ERROR", "error"}});
    for (const auto& a : *attempts) {
      // One line per attempt: an error text's line breaks would split the row.
      std::string error = a.Error;
      // Changes the copy meant for the text table, one space for each character. The JSON cell
      // below takes a.Error itself, so its line breaks survive there.
      std::ranges::replace(error, '\n', ' ');
      std::ranges::replace(error, '\r', ' ');
      t.Add({{std::to_string(a.Number), a.Number},
             {TimeText(a.StartedAt), TimeJson(a.StartedAt)},
             {TimeText(a.EndedAt), TimeJson(a.EndedAt)},
             {a.Outcome, a.Outcome},
             {a.Worker.empty() ? "-" : a.Worker, a.Worker},
             {error.empty() ? "-" : error, a.Error}});
    }
    if (tool.asJson) {
      // The rows go under "attempts" inside the operation's own document, not under "rows" as
      // Print would place them.
      doc["attempts"] = t.Json();
      return tool.PrintJson(std::move(doc));
    }
    tool.Out(text);
    tool.Out("\n");
    // Without this the text form would end in a table of headings alone. The JSON form has already
    // returned, with an empty list.
    if (attempts->empty()) {
      tool.Out("no attempts yet\n");
      return static_cast<int>(kDone);
    }
    return tool.Print(t);
  });

  CLI::App* retry = ops->add_subcommand(
      "retry",
      "Make a failed operation due again, now or after --due-in, with its attempts counted "
      "afresh (a worker's retry policy allows it its attempts again; attempt numbers go on)");
  auto retryID = std::make_shared<std::string>();
  auto dueIn = std::make_shared<std::string>();
  retry->add_option("ID", *retryID, "The failed operation's id")->required();
  addDuration(retry, "--due-in", *dueIn, "Wait this long before it is due (default: due now)");
  onRun(retry, action, [&tool, retryID, dueIn] {
    if (auto code = tool.Open(kLifecycleVersion)) return *code;
    storage::OperationLifecycleStore* lc = tool.Store().OperationLifecycle();
    const Time now = Time::Now();
    // One reading of the clock serves as the due instant and as the time of the change, so "due
    // now" is not later than the retry itself. With --due-in 10m at 12:00 it is due at 12:10. The
    // empty text is tested here because durationOf cannot take it.
    const Time dueAt = dueIn->empty() ? now : now.Add(durationOf(*dueIn));
    auto moved = lc->RetryFailedOperation(tool.ctx, *retryID, dueAt, now);
    if (!moved) {
      // This error is read as "not in the failed state". It needs its own message, because the
      // general one would not tell the operator what to look at.
      if (Is(moved.error(), storage::ErrInvalidOperation)) {
        // Say which state it is in, when it can be read.
        auto op = tool.Store().Operations()->GetOperation(tool.ctx, *retryID);
        // The second read only improves the message: if it fails, the state is left out and the
        // command still reports the refusal, with the same status. The state is the one after the
        // refusal, so it may have moved on in between.
        const std::string state = op ? fmt::format(" (it is {})", op->State.value) : "";
        return tool.Fail(kFailed, fmt::format("operation \"{}\" is not failed{}: only a failed "
                                              "operation can be retried",
                                              *retryID, state));
      }
      return lifecycleFailure(tool, moved.error(), *retryID);
    }
    // The row is built from the status that the retry returned, so it shows the new due instant
    // and count without another query.
    const storage::OperationStatus& s = moved->Status;
    Table t({{"ID", "id"},
             {"TYPE", "type"},
             {"STATE", "state"},
             {"ATTEMPTS COUNTED", "attempts_counted"},
             {"DUE AT", "due_at"}});
    t.Add({{s.Operation.ID, s.Operation.ID},
           {s.Operation.Type.value, s.Operation.Type.value},
           {s.Operation.State.value, s.Operation.State.value},
           {std::to_string(s.AttemptsCounted), s.AttemptsCounted},
           {TimeText(s.DueAt), TimeJson(s.DueAt)}});
    return tool.Print(t);
  });
}

void addLeases(CLI::App& root, Tool& tool, Action& action) {
  CLI::App* leases = root.add_subcommand("leases", "Workspace leases");
  leases->require_subcommand(1);
  CLI::App* reclaim = leases->add_subcommand(
      "reclaim", "Move expired leases to dirty (their workspaces need cleaning) and list them");
  auto limit = std::make_shared<std::int64_t>(100);
  reclaim->add_option("--limit", *limit, "At most this many")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  onRun(reclaim, action, [&tool, limit] {
    if (auto code = tool.Open(2)) return *code;
    // The present instant is what the leases' expiry is judged against, and the limit caps one
    // run. With more expired leases than that, the command has to be run again.
    auto res = tool.Store().LeaseRecovery()->ReclaimExpiredLeases(tool.ctx, Time::Now(), *limit);
    if (!res) return tool.Fail(kFailed, res.error().Message());
    Table t({{"ID", "id"},
             {"REPO", "repo_id"},
             {"SLOT", "slot"},
             {"PATH", "path"},
             {"STATE", "state"},
             {"EXPIRED AT", "expires_at"}});
    for (const auto& l : *res) {
      t.Add({{l.ID, l.ID},
             {l.RepoID, l.RepoID},
             {l.Slot, l.Slot},
             {l.Path, l.Path},
             {l.State.value, l.State.value},
             {TimeText(l.ExpiresAt), TimeJson(l.ExpiresAt)}});
    }
    return tool.Print(t);
  });
}

// ---- dead letters ----

void addDead(CLI::App& root, Tool& tool, Action& action) {
  CLI::App* dead = root.add_subcommand("dead", "Dead events and webhook deliveries");
  dead->require_subcommand(1);

  CLI::App* list = dead->add_subcommand("list", "Dead events and dead webhook deliveries");
  auto limit = std::make_shared<std::int64_t>(100);
  list->add_option("--limit", *limit, "At most this many of each kind")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  onRun(list, action, [&tool, limit] {
    if (auto code = tool.Open(3)) return *code;
    // Both lists are read before anything is printed, so a failure of the second leaves no half
    // table behind. The limit applies to each of them: with 100 the table can have 200 rows.
    auto events = tool.Store().EventRelay()->ListDeadEvents(tool.ctx, *limit);
    if (!events) return tool.Fail(kFailed, events.error().Message());
    auto deliveries = tool.Store().WebhookQueue()->ListDeadDeliveries(tool.ctx, *limit);
    if (!deliveries) return tool.Fail(kFailed, deliveries.error().Message());
    Table t({{"KIND", "kind"},
             {"ID", "id"},
             {"SUBJECT", "subject"},
             {"ATTEMPTS", "attempts"},
             {"DEAD SINCE", "dead_since"},
             {"LAST ERROR", "last_error"}});
    for (const auto& e : *events) {
      t.Add({{"event", "event"},
             {e.Event.Event.ID, e.Event.Event.ID},
             {e.Event.Event.Type, e.Event.Event.Type},
             {std::to_string(e.AttemptCount), e.AttemptCount},
             {TimeText(e.DeadAt), TimeJson(e.DeadAt)},
             {e.LastError, e.LastError}});
    }
    for (const auto& d : *deliveries) {
      const auto& w = d.Delivery;
      // A delivery has no single subject of its own, so the event and the subscription it was
      // meant for are joined into one cell, in JSON as well.
      const std::string subject = w.EventID + " -> " + w.SubscriptionID;
      // An event records when it died, but for a delivery the time of its last change is shown as
      // DEAD SINCE.
      t.Add({{"delivery", "delivery"},
             {w.ID, w.ID},
             {subject, subject},
             {std::to_string(w.AttemptCount), w.AttemptCount},
             {TimeText(w.UpdatedAt), TimeJson(w.UpdatedAt)},
             {w.LastError, w.LastError}});
    }
    return tool.Print(t);
  });

  CLI::App* requeue = dead->add_subcommand(
      "requeue", "Put a dead event or webhook delivery back, with no attempts counted");
  auto id = std::make_shared<std::string>();
  requeue->add_option("ID", *id, "The event's or delivery's id")->required();
  onRun(requeue, action, [&tool, id] {
    if (auto code = tool.Open(3)) return *code;
    const Time now = Time::Now();
    Table t({{"KIND", "kind"}, {"ID", "id"}, {"STATE", "state"}});
    // The operator gives an id without its kind, so it is tried as an event first and as a
    // delivery only when no event has it. The KIND column of the answer says which one was put
    // back.
    auto ev = tool.Store().EventRelay()->RequeueDeadEvent(tool.ctx, *id, now);
    if (ev) {
      t.Add({{"event", "event"}, {*id, *id}, {"requeued", "requeued"}});
      return tool.Print(t);
    }
    // Only "not found" leads on to the deliveries. Any other error ends the command, or a lost
    // connection could be reported as an id that does not exist.
    if (!Is(ev.error(), storage::ErrOperationNotFound)) {
      return tool.Fail(kFailed, ev.error().Message());
    }
    auto d = tool.Store().WebhookQueue()->RequeueDeadDelivery(tool.ctx, *id, now);
    if (!d) {
      // Reached after both lookups have missed, so the message can speak for events and deliveries
      // together.
      if (Is(d.error(), storage::ErrDeliveryNotFound)) {
        return tool.Fail(kFailed, fmt::format("no event or webhook delivery with id \"{}\"", *id));
      }
      return tool.Fail(kFailed, d.error().Message());
    }
    t.Add({{"delivery", "delivery"}, {*id, *id}, {"requeued", "requeued"}});
    return tool.Print(t);
  });
}

// ---- queue health ----

void addStats(CLI::App& root, Tool& tool, Action& action) {
  CLI::App* stats = root.add_subcommand(
      "stats", "Queue health: depth, oldest waiting item and stuck claims of every queue");
  struct Flags {
    // Both defaults are written out from the library's constants, as for the ops commands, and
    // must be readable by durationOf.
    std::string runningStale = DurationText(storage::kDefaultStaleAfter);
    std::string sendingStale = DurationText(storage::kDefaultSendingStaleAfter);
  };
  auto f = std::make_shared<Flags>();
  addDuration(stats, "--running-stale-after", f->runningStale,
              "A running operation silent for longer counts as stale")
      ->capture_default_str();
  addDuration(stats, "--sending-stale-after", f->sendingStale,
              "A delivery in \"sending\" unchanged for longer counts as stalled")
      ->capture_default_str();
  onRun(stats, action, [&tool, f] {
    // Version 1 is enough: figures that depend on later migrations come in optional groups, tested
    // below, so the command also works on an older schema.
    if (auto code = tool.Open(1)) return *code;
    auto h = tool.Store().Health()->ReadQueueHealth(
        tool.ctx, {.RunningStaleAfter = durationOf(f->runningStale),
                   .SendingStaleAfter = durationOf(f->sendingStale)});
    if (!h) return tool.Fail(kFailed, h.error().Message());
    // A table of one row per figure; under --json an object keyed by queue, then by figure.
    Table t({{"QUEUE", "queue"}, {"FIGURE", "figure"}, {"VALUE", "value"}});
    json byQueue = json::object();
    // Adds the figure to the table and to the JSON object together, so the two forms cannot come
    // to hold different sets. The nested object of a queue is created when its first figure is
    // set.
    const auto count = [&](std::string_view queue, std::string_view figure, std::int64_t n) {
      t.Add({{std::string(queue), queue}, {std::string(figure), figure}, {std::to_string(n), n}});
      byQueue[std::string(queue)][std::string(figure)] = n;
    };
    // The text is rounded to one decimal while JSON keeps the full value: 12.345 is shown as 12.3s
    // and stored as 12.345.
    const auto age = [&](std::string_view queue, std::string_view figure, double seconds) {
      t.Add({{std::string(queue), queue},
             {std::string(figure), figure},
             {fmt::format("{:.1f}s", seconds), seconds}});
      byQueue[std::string(queue)][std::string(figure)] = seconds;
    };
    // In JSON these calls build {"operations": {"queued": 3, "running": 1, ...}, ...}. The names
    // are keys that scripts read. A repeated pair of queue and figure would overwrite the first in
    // JSON but add a second row to the table.
    count("operations", "queued", h->OperationsQueued);
    count("operations", "running", h->OperationsRunning);
    age("operations", "oldest_queued_age_seconds", h->OldestQueuedOperationAgeSeconds);
    count("operations", "running_stale", h->OperationsRunningStale);
    count("events", "pending", h->EventsPending);
    age("events", "oldest_pending_age_seconds", h->OldestPendingEventAgeSeconds);
    count("deliveries", "pending", h->DeliveriesPending);
    count("deliveries", "retryable", h->DeliveriesRetryable);
    count("deliveries", "sending", h->DeliveriesSending);
    age("deliveries", "oldest_due_age_seconds", h->OldestDueDeliveryAgeSeconds);
    count("deliveries", "sending_stale", h->DeliveriesSendingStale);
    count("leases", "available", h->LeasesAvailable);
    count("leases", "leased", h->LeasesLeased);
    count("leases", "dirty", h->LeasesDirty);
    count("leases", "error", h->LeasesError);
    count("leases", "expired_still_leased", h->LeasesExpiredStillLeased);
    // A group that is absent is left out altogether. Printing zeros instead would claim that there
    // are no dead events when the figure was not read.
    if (const auto& o = h->OutboundFigures) {
      count("events", "claimed", o->EventsClaimed);
      count("events", "claims_expired", o->EventsClaimsExpired);
      count("events", "dead", o->EventsDead);
      count("deliveries", "dead", o->DeliveriesDead);
      count("deliveries", "claims_expired", o->DeliveriesClaimsExpired);
    }
    if (const auto& l = h->LifecycleFigures) {
      count("operations", "waiting_retry", l->OperationsWaitingRetry);
      count("operations", "scheduled", l->OperationsScheduled);
      age("operations", "oldest_due_age_seconds", l->OldestDueAgeSeconds);
    }
    // Goes around Print, since the JSON form is keyed by queue and has no list of rows.
    if (tool.asJson) return tool.PrintJson(std::move(byQueue));
    return tool.Print(t);
  });
}

// ---- roles ----

void addRoles(CLI::App& root, Tool& tool, Action& action) {
  CLI::App* roles = root.add_subcommand("roles", "The database roles of a deployment");
  roles->require_subcommand(1);
  CLI::App* grants = roles->add_subcommand(
      "grants",
      "Print the GRANT statements for the owner, runtime and monitoring roles of a schema (run "
      "them as a superuser once the owner has run migrate up; no database is opened)");
  auto names = std::make_shared<storage::RoleNames>();
  grants->add_option("--schema", names->Schema, "The schema")->required();
  grants->add_option("--owner", names->Owner, "The role that owns the schema and migrates it")
      ->required();
  grants->add_option("--runtime", names->Runtime, "The role the programs run as: rows only, no DDL")
      ->required();
  grants
      ->add_option("--monitor", names->Monitor,
                   "The role of the exporter and velkctl stats: reads only")
      ->required();
  // The return type is written out because the returns mix int with a bare kDone, which deduction
  // would not accept.
  onRun(grants, action, [&tool, names]() -> int {
    // The one action that does not call Open, so it works without a URL. The names are all it has
    // to go on, and an error about them is therefore bad usage.
    auto statements = storage::RoleGrantStatements(*names);
    if (!statements) return tool.Fail(kUsage, statements.error().Message());
    if (tool.asJson) return tool.PrintJson(json{{"statements", *statements}});
    std::string text;
    // The statements come without a terminator. The text form adds one so that it can be piped
    // into psql, and the JSON list leaves each statement as it is.
    for (const std::string& s : *statements) text += s + ";\n";
    tool.Out(text);
    return kDone;
  });
}

// Every command group, in the order --help lists them. A new group is one function here.
using AddCommand = void (*)(CLI::App&, Tool&, Action&);
constexpr AddCommand kCommands[] = {addMigrate, addPrune, addOps,  addLeases,
                                    addDead,    addStats, addRoles};

int run(int argc, char** argv) {
  // Declared before the parser and alive until run returns, because the options write into it and
  // every action holds a reference to it.
  Tool tool;
  CLI::App root{"velkctl: migrations, retention and rescues for a velk storage schema", "velkctl"};
  // CLI11 reads the environment variable only when the flag is absent, so the flag wins. No
  // capture_default_str here: it would put the value into the help text.
  root.add_option("--database-url", tool.url,
                  "The server and schema, as a URL or key=value string (never printed)")
      ->envname("VELK_DATABASE_URL");
  root.add_flag("--json", tool.asJson, "Print JSON instead of a table");
  root.require_subcommand(1);
  // The global flags may also follow the command (velkctl prune --json ...).
  root.fallthrough();
  // Empty until the parse reaches a command's callback, which stores the action here.
  Action action;
  for (AddCommand add : kCommands) add(root, tool, action);
  // Known before the command line is read, so that even its errors are redacted and, under
  // --json, printed as JSON.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // After "--" the words are plain arguments, so a later "--json" is not the flag. The scan
    // stops where the parser would stop reading flags.
    if (arg == "--") break;
    if (arg == "--json") tool.asJson = true;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    tool.words.emplace_back(arg);
    // Cut at the first "=", since a key=value string contains more of them:
    // "--database-url=host=db user=u" gives "host=db user=u". The whole word is kept as well.
    if (const auto eq = arg.find('='); arg.starts_with("-") && eq != std::string_view::npos) {
      tool.words.emplace_back(arg.substr(eq + 1));
    }
  }
  // Added even when the flag overrides it, as a message may still quote it.
  if (const char* env = std::getenv("VELK_DATABASE_URL")) tool.words.emplace_back(env);
  // An unknown command word would otherwise be reported as a missing command.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The word after this flag is its value and not a command. The form with "=" needs no such
    // step, because it starts with a dash and is skipped below.
    if (arg == "--database-url") {
      ++i;
      continue;
    }
    if (arg.starts_with("-")) continue;
    // Only the first word that is not a flag is looked up here, and the loop then ends. Later
    // words may be subcommands or ids, which the parser judges by the command they follow.
    const auto known =
        root.get_subcommands([&](CLI::App* sub) { return sub->check_name(std::string(arg)); });
    if (known.empty()) {
      // A connection string here is the value of a misspelt or missing --database-url.
      const bool conninfo =
          arg.find("://") != std::string_view::npos || arg.find('=') != std::string_view::npos;
      return tool.Fail(kUsage,
                       fmt::format("unknown command \"{}\" (see velkctl --help{})", arg,
                                   conninfo ? "; a connection string goes after --database-url "
                                              "or in VELK_DATABASE_URL"
                                            : ""));
    }
    break;
  }
  try {
    // Runs the validators and the callbacks, so after a successful parse `action` is set and the
    // flag values are final.
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The two help cases are caught before ParseError because CLI11 derives them from it; placed
    // after it, they would never be reached.
    tool.Out(root.help());
    return kDone;
  } catch (const CLI::CallForAllHelp&) {
    tool.Out(root.help("", CLI::AppFormatMode::All));
    return kDone;
  } catch (const CLI::ParseError& e) {
    // Help of a subcommand comes through here too: CLI11 writes it, redacted here.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      std::ostringstream out;
      std::ostringstream err;
      // Writes to the two string streams instead of the standard ones, so that the text can go
      // through the redaction first.
      const int code = root.exit(e, out, err);
      tool.Out(out.str());
      std::fputs(tool.Redacted(err.str()).c_str(), stderr);
      return code;
    }
    std::string what = e.what();
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    // CLI11 has exit codes of its own for each kind of parse error. They are dropped here in
    // favour of the one documented status for bad usage.
    return tool.Fail(kUsage, what + " (see velkctl --help)");
  }
  // Calling an empty std::function would throw, so the case that no callback ran ends as bad
  // usage.
  if (!action) return tool.Fail(kUsage, "no command (see velkctl --help)");
  // Runs outside the try block, with parsing complete, and its result becomes the exit status of
  // the process.
  return action();
}

}  // namespace
}  // namespace velk::ctl

int main(int argc, char** argv) {
  return velk::ctl::run(argc, argv);
}
