// Boundary checks: constructor, accessors and Ping, over in-memory fakes.
#include <typeinfo>

#include "services/core/internal/storage/checks.hpp"
#include "services/core/internal/storage/fakes.hpp"

namespace velk::storage_test {

namespace {
// The very object: same identity and same dynamic type.
template <typename Iface, typename Fake>
bool sameStore(Iface* got, Fake* want) {
  // The null check has to come first, since typeid on a dereferenced null pointer throws.
  // Comparing the pointers converts want to the interface type, and typeid then looks at the
  // object's dynamic type.
  return got != nullptr && got == want && typeid(*got) == typeid(Fake);
}
}  // namespace

// The fakes are declared before the boundary and so outlive it, which it needs because it does not
// own them. Errorf is used so that one wrong accessor does not hide the others.
void TestBoundaryContract(check::T& t) {
  fakeRepos repos;
  fakeLeases leases;
  fakeOps ops;
  fakeOpEvents opEvents;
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
  if (Error err = b->Ping(Background())) t.Errorf("Ping with fully injected boundary: {}", err);
}

void TestBoundaryPingNilContext(check::T& t) {
  auto b = newBoundary();
  // An empty Error tests as false, so the condition is true when Ping wrongly succeeds.
  if (!b->Ping(Context{})) t.Errorf("Ping with nil context must return error");
}

void TestBoundaryPingMissingSubStore(check::T& t) {
  auto b = storage::Boundary::New(nullptr, nullptr, nullptr, nullptr);
  if (!b->Ping(Background())) t.Errorf("Ping with nil sub-stores must return error");
}

}  // namespace velk::storage_test
