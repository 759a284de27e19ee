// Boundary checks: constructor, accessors and Ping, over in-memory fakes; and the in-memory
// provider configuration store that the boundary checks inject.
#include <cstddef>
#include <typeinfo>

#include "base/quote.hpp"
#include "storage_checks/checks.hpp"
#include "storage_checks/fakes.hpp"

namespace velk::storage_test {

namespace {
// The very object: same identity and same dynamic type.
template <typename Iface, typename Fake>
bool sameStore(Iface* got, Fake* want) {
  // The null test must come first: typeid on a dereferenced null pointer to a polymorphic type
  // throws std::bad_typeid.
  return got != nullptr && got == want && typeid(*got) == typeid(Fake);
}
}  // namespace

// Injects four separate fakes and checks that each accessor hands back its own one, so two swapped
// stores would show. Errorf is used throughout because no check depends on an earlier one.
void TestBoundaryContract(check::T& t) {
  fakeRepos repos;
  fakeLeases leases;
  fakeOps ops;
  fakeOpEvents opEvents;
  // The boundary gets plain addresses, so the fakes are declared before it and are destroyed after
  // it.
  auto b = storage::Boundary::New(&repos, &leases, &ops, &opEvents);

  if (!sameStore(b->Repos(), &repos)) t.Errorf("Repos() must return the injected repo store");
  if (!sameStore(b->WorkspaceLeases(), &leases)) {
    t.Errorf("WorkspaceLeases() must return the injected lease store");
  }
  if (!sameStore(b->Operations(), &ops)) {
    t.Errorf("Operations() must return the injected operation store");
  }
  if (!sameStore(b->OperationEvents(), &opEvents)) {
    t.Errorf("OperationEvents() must return the injected operation event store");
  }
  // New was given no provider configuration store, and Ping must still succeed without one.
  if (Error err = b->Ping(Background())) t.Errorf("Ping with fully injected boundary: {}", err);
}

void TestBoundaryProviderConfigsAccessor(check::T& t) {
  fakeRepos repos;
  fakeLeases leases;
  fakeOps ops;
  fakeOpEvents opEvents;
  fakeProviderConfigs fake;
  auto b = storage::Boundary::NewWithProviderConfigs(&repos, &leases, &ops, &opEvents, &fake);

  storage::ProviderConfigStore* got = b->ProviderConfigs();
  // Checks the type alone, and also fails on null; the check after it narrows this to the very
  // object.
  if (dynamic_cast<fakeProviderConfigs*>(got) == nullptr) {
    t.Errorf("ProviderConfigs() must return the injected provider config store");
  }
  if (!sameStore(got, &fake)) {
    t.Errorf("Store.ProviderConfigs() must return the injected provider config store");
  }
}

void TestProviderConfigStoreMethods(check::T& t) {
  fakeProviderConfigs store;
  const Context ctx = Background();

  // The very error value, not one that merely wraps it.
  auto empty = store.SaveProviderConfig(ctx, provider::Config{});
  // If the save wrongly succeeds, this is an empty error, which does not match
  // ErrInvalidProviderConfig, so the check below still reports it.
  const Error emptyErr = empty ? Error() : empty.error();
  if (!emptyErr.Is(storage::ErrInvalidProviderConfig) || emptyErr.Unwrap()) {
    t.Errorf("expected ErrInvalidProviderConfig for empty ID, got {}", emptyErr);
  }

  const provider::Config github{.ID = provider::ProviderID("github"),
                                .Endpoint = "https://github.com"};
  auto saved = store.SaveProviderConfig(ctx, github);
  // Fatal, unlike the other checks here, because the next line dereferences saved.
  if (!saved) t.Fatalf("SaveProviderConfig failed: {}", saved.error());
  if (saved->ID.value != "github") {
    t.Errorf("expected provider ID {}, got {}", Quote("github"), Quote(saved->ID.value));
  }

  auto got = store.GetProviderConfig(ctx, provider::ProviderID("github"));
  const bool found = got && got->has_value();
  // Falls back to a default configuration when nothing was found, so the ID check can run without
  // dereferencing an empty result.
  const provider::Config gotCfg = found ? **got : provider::Config{};
  if (!found) t.Errorf("GetProviderConfig should return found=true for existing config");
  if (gotCfg.ID.value != "github") {
    t.Errorf("expected provider ID {}, got {}", Quote("github"), Quote(gotCfg.ID.value));
  }

  auto missing = store.GetProviderConfig(ctx, provider::ProviderID("nonexistent"));
  if (missing && missing->has_value()) {
    t.Errorf("GetProviderConfig should return found=false for non-existing config");
  }

  auto listed = store.ListProviderConfigs(ctx);
  // A failed listing counts as 0 and so fails the same check. The expected 1 is the github entry:
  // the rejected save with the empty ID must have left nothing behind.
  const std::size_t count = listed ? listed->size() : 0;
  if (count != 1) t.Errorf("expected 1 config, got {}", count);
}

// A default-constructed Context stands for the nil one, as opposed to Background(), and Ping must
// answer it with an error.
void TestBoundaryPingNilContext(check::T& t) {
  auto b = newBoundary();
  if (!b->Ping(Context{})) t.Errorf("Ping with nil context must return error");
}

// Construction accepts null stores, so it is Ping that has to report them as missing.
void TestBoundaryPingMissingSubStore(check::T& t) {
  auto b = storage::Boundary::New(nullptr, nullptr, nullptr, nullptr);
  if (!b->Ping(Background())) t.Errorf("Ping with nil sub-stores must return error");
}

}  // namespace velk::storage_test
