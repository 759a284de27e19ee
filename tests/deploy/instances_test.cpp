// Many instances: separate processes, each with its own pool, on one server and one queue.
// Four started at the same moment on an empty schema all apply it; four more, again at one
// moment (applying the now current schema again), drain 10,000 queued operations between them,
// each operation claimed by exactly one of them.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/deploy/deploy_fixture.hpp"
#include "tests/storage/store_fixture.hpp"
#include "velk/base/context.hpp"

namespace velk::deploy {
namespace {

constexpr int kInstances = 4;
constexpr int kOps = 10000;

// The instance program, built beside this test's own executable. Found at run time rather than
// compiled in, so that no object holds the path of the build tree it was made in.
std::string InstanceExe() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "velk_instance";
  return (self.parent_path() / "velk_instance").string();
}

// Starts `kInstances` instance processes that begin work at one moment; returns each one's
// output and exit status.
std::vector<std::pair<std::string, bool>> runInstances(const std::string& dsn, int workers,
                                                       const std::string& outDir) {
  const auto startAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch() + 1500ms)
                           .count();
  std::vector<FILE*> procs;
  for (int i = 0; i < kInstances; ++i) {
    const std::string cmd = fmt::format("'{}' '{}' {} {} '{}/claimed-{}' 2>&1", InstanceExe(), dsn,
                                        startAt, workers, outDir, i);
    procs.push_back(::popen(cmd.c_str(), "r"));
  }
  std::vector<std::pair<std::string, bool>> out;
  for (FILE* p : procs) {
    std::string text;
    if (p == nullptr) {
      out.emplace_back("popen failed", false);
      continue;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    out.emplace_back(text, ::pclose(p) == 0);
  }
  return out;
}

TEST(ManyInstances, StartTogetherThenDrainTheQueueEachOperationOnce) {
  velk::testing::PgSchema schema;
  ASSERT_TRUE(schema.ok());
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string dsn = schema.DSN() + "&pool_max_conns=4";
  auto count = [&](const std::string& sql) {
    std::int64_t n = -1;
    const Error err = schema.admin().QueryRow(Background(), sql, {schema.name()}).Scan({&n});
    EXPECT_FALSE(err) << err.Message();
    return n;
  };

  for (const auto& [text, ok] : runInstances(dsn, 0, dir.path())) EXPECT_TRUE(ok) << text;
  // The ten tables and the version table that records them.
  EXPECT_EQ(count("SELECT count(*) FROM information_schema.tables WHERE table_schema = $1"), 11);

  auto seeded = schema.admin().Exec(
      Background(),
      fmt::format("INSERT INTO \"{0}\".repos (id, name, remote_url, default_branch, "
                  "workspace_root) VALUES ('repo-a', 'A', 'ssh://example.invalid/a.git', 'main', "
                  "'/w/a'); "
                  "INSERT INTO \"{0}\".operations (id, repo_id, type, state, created_by) "
                  "SELECT format('op-%s', lpad(i::text, 5, '0')), 'repo-a', 'clone', 'queued', "
                  "'seed' FROM generate_series(0, {1}) AS i",
                  schema.name(), kOps - 1));
  ASSERT_TRUE(seeded) << seeded.error().Message();

  const auto started = std::chrono::steady_clock::now();
  for (const auto& [text, ok] : runInstances(dsn, 4, dir.path())) EXPECT_TRUE(ok) << text;
  std::printf("4 instances drained %d operations in %lld ms (with a 1.5 s start delay)\n", kOps,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));

  std::map<std::string, int> claimedBy;
  for (int i = 0; i < kInstances; ++i) {
    std::ifstream in(fmt::format("{}/claimed-{}", dir.path(), i));
    ASSERT_TRUE(in) << "no claims file of instance " << i;
    int mine = 0;
    for (std::string id; std::getline(in, id);) {
      ++mine;
      auto [it, fresh] = claimedBy.emplace(id, i);
      EXPECT_TRUE(fresh) << id << " claimed by instances " << it->second << " and " << i;
    }
    std::printf("instance %d claimed %d\n", i, mine);
    EXPECT_GT(mine, 0) << "instance " << i << " claimed nothing";
  }
  EXPECT_EQ(claimedBy.size(), static_cast<std::size_t>(kOps));
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM \"{}\".operations WHERE state = 'succeeded' "
                              "AND $1 <> ''",
                              schema.name())),
            kOps);
}

}  // namespace
}  // namespace velk::deploy
