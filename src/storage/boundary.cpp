/*
 * Gathers separately built stores behind one object. Both factories keep the pointers as given,
 * null included, so a missing store surfaces only when Ping is called; the shorter factory
 * forwards to the longer with no provider configs.
 */
#include "velk/storage/stores.hpp"

namespace velk::storage {

std::unique_ptr<Boundary> Boundary::New(RepoStore* repos, WorkspaceLeaseStore* leases,
                                        OperationStore* ops, OperationEventStore* opEvents) {
  return NewWithProviderConfigs(repos, leases, ops, opEvents, nullptr);
}

std::unique_ptr<Boundary> Boundary::NewWithProviderConfigs(RepoStore* repos,
                                                           WorkspaceLeaseStore* leases,
                                                           OperationStore* ops,
                                                           OperationEventStore* opEvents,
                                                           ProviderConfigStore* providerConfigs) {
  auto b = std::make_unique<Boundary>(Key{});
  b->repos_ = repos;
  b->leases_ = leases;
  b->ops_ = ops;
  b->opEvents_ = opEvents;
  b->providerConfigs_ = providerConfigs;
  return b;
}

// Checks the wiring only and sends no query to a store. The provider configs are left out because
// New passes null for them.
Error Boundary::Ping(const Context& ctx) const {
  if (ctx.IsNil()) return Error::New("storage: nil context");
  if (repos_ == nullptr || leases_ == nullptr || ops_ == nullptr || opEvents_ == nullptr) {
    return Error::New("storage: one or more sub-stores not injected");
  }
  return {};
}

}  // namespace velk::storage
