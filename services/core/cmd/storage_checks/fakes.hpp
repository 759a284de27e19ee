// In-memory stand-ins for the boundary checks: the four core stores, whose operations are never
// called and answer with zero values and no error, and a provider configuration store that
// keeps what it is given in a map. Not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "velk/domain/provider.hpp"
#include "velk/storage/stores.hpp"

namespace velk::storage_test {

struct fakeRepos final : storage::RepoStore {
  Error CreateRepo(const Context&, const core::Repo&) override { return {}; }
  Result<core::Repo> GetRepo(const Context&, const std::string&) override { return {}; }
  Result<std::vector<core::Repo>> ListRepos(const Context&) override { return {}; }
  Error UpdateRepo(const Context&, const core::Repo&) override { return {}; }
};

struct fakeLeases final : storage::WorkspaceLeaseStore {
  Result<std::optional<core::WorkspaceLease>> AcquireAvailableLease(const Context&,
                                                                    const std::string&, Time,
                                                                    Duration) override {
    return std::nullopt;
  }
  Result<core::WorkspaceLease> GetLease(const Context&, const std::string&) override { return {}; }
  Result<std::vector<core::WorkspaceLease>> ListLeases(const Context&,
                                                       const std::string&) override {
    return {};
  }
  Result<core::WorkspaceLease> ReleaseLease(const Context&, const std::string&,
                                            const storage::LeaseRelease&) override {
    return {};
  }
  Error SaveLease(const Context&, const core::WorkspaceLease&) override { return {}; }
};

struct fakeOps final : storage::OperationStore {
  Result<core::Operation> CancelOperation(const Context&, const std::string&, Time) override {
    return {};
  }
  Result<storage::OperationCreateResult> CreateOperation(const Context&,
                                                         const core::Operation&) override {
    return {};
  }
  Result<core::Operation> FailOperation(const Context&, const std::string&, Time) override {
    return {};
  }
  Result<core::Operation> GetOperation(const Context&, const std::string&) override { return {}; }
  Result<std::vector<core::Operation>> ListOperations(const Context&, const std::string&) override {
    return {};
  }
  Result<std::optional<core::Operation>> PickQueuedAgentRunOperation(const Context&,
                                                                     Time) override {
    return std::nullopt;
  }
  Result<std::optional<core::Operation>> PickQueuedOperation(const Context&, Time) override {
    return std::nullopt;
  }
  Result<core::Operation> StartOperation(const Context&, const std::string&, Time) override {
    return {};
  }
  Result<core::Operation> SucceedOperation(const Context&, const std::string&, Time) override {
    return {};
  }
};

struct fakeOpEvents final : storage::OperationEventStore {
  Error AppendEvent(const Context&, const storage::OperationEvent&) override { return {}; }
  Result<std::vector<storage::OperationEvent>> ListEvents(const Context&,
                                                          const std::string&) override {
    return {};
  }
  Result<std::vector<storage::OperationEvent>> ListPendingEvents(const Context&,
                                                                 std::int64_t) override {
    return {};
  }
  Result<storage::OperationEvent> MarkPublished(const Context&, const std::string&, Time) override {
    return {};
  }
};

// Keeps configurations as given: no normalisation, no validation beyond a non-empty id, no
// timestamps. A later save of the same id replaces the earlier one; listing follows the map's
// own order.
struct fakeProviderConfigs final : storage::ProviderConfigStore {
  Result<std::optional<provider::Config>> GetProviderConfig(
      const Context&, const provider::ProviderID& id) override {
    const auto it = records.find(id);
    if (it == records.end()) return std::optional<provider::Config>();
    return std::optional<provider::Config>(it->second);
  }
  Result<std::vector<provider::Config>> ListProviderConfigs(const Context&) override {
    std::vector<provider::Config> out;
    out.reserve(records.size());
    for (const auto& [id, cfg] : records) out.push_back(cfg);
    return out;
  }
  Result<provider::Config> SaveProviderConfig(const Context&,
                                              const provider::Config& cfg) override {
    if (cfg.ID.Empty()) return std::unexpected(Error(storage::ErrInvalidProviderConfig));
    records.insert_or_assign(cfg.ID, cfg);
    return cfg;
  }

  std::unordered_map<provider::ProviderID, provider::Config> records;
};

// A boundary over one fresh fake of each core store. The boundary does not own its stores, so
// the returned pointer keeps the fakes alive alongside it.
inline std::shared_ptr<storage::Boundary> newBoundary() {
  struct held {
    fakeRepos repos;
    fakeLeases leases;
    fakeOps ops;
    fakeOpEvents opEvents;
    std::unique_ptr<storage::Boundary> boundary;
  };
  auto h = std::make_shared<held>();
  h->boundary = storage::Boundary::New(&h->repos, &h->leases, &h->ops, &h->opEvents);
  return std::shared_ptr<storage::Boundary>(h, h->boundary.get());
}

}  // namespace velk::storage_test
