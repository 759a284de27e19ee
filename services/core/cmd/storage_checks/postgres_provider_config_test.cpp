// Database check of the provider configuration store, through the public interface only:
// insert, upsert, lookup, listing in identifier order and validation.
#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "storage_checks/check_runner.hpp"
#include "storage_checks/checks.hpp"
#include "storage_checks/harness.hpp"
#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/domain/provider.hpp"
#include "velk/storage/pg_store.hpp"
#include "velk/storage/stores.hpp"

namespace velk::storage_test {

// Saves the same identifier twice, reads it back, adds a second provider, then tries three invalid
// records. The order matters: the counts of 1 and 2 and the final credential check rest on the
// saves made before them.
void TestPostgresProviderConfigStoreSavesGetsListsAndValidates(check::T& t) {
  auto store = openTestStore(t);
  const Context ctx = Background();
  storage::ProviderConfigStore* configs = store->ProviderConfigs();

  const std::string githubEndpoint = "https://api.github.com";
  // Sets no credential, so the credential seen after the second save can only have come from p2.
  const provider::Config p1{
      .ID = provider::ProviderID("github"),
      .Endpoint = githubEndpoint,
      .Capabilities = provider::CapabilityChangeRequest | provider::CapabilityWebhook,
  };
  // The same ID as p1 with another endpoint, a credential and one more capability, so an update
  // that left out one of these columns would show.
  const provider::Config p2{
      .ID = provider::ProviderID("github"),
      .Endpoint = githubEndpoint + "/v2",
      .CredentialRef = "secret:github-token",
      .Capabilities = provider::CapabilityChangeRequest | provider::CapabilityWebhook |
                      provider::CapabilityChecks,
  };
  // Sorts after "github", which fixes the order expected from the list.
  const provider::Config p3{
      .ID = provider::ProviderID("gitlab"),
      .Endpoint = "https://gitlab.com/api/v4",
      .Capabilities = provider::CapabilityWebhook,
  };
  // The three invalid records go one field further each time: q1 has nothing, q2 adds the ID, q3
  // adds the endpoint and lacks only capabilities. So q3 can be refused for its capabilities
  // alone.
  const provider::Config q1{};
  const provider::Config q2{.ID = provider::ProviderID("plane")};
  const provider::Config q3{.ID = provider::ProviderID("plane"),
                            .Endpoint = "https://plane.example.com/api"};

  auto saved = configs->SaveProviderConfig(ctx, p1);
  if (!saved) t.Fatalf("SaveProviderConfig first save: {}", saved.error());
  if (saved->ID.value != "github") {
    t.Errorf("saved config ID: got {}, want {}", Quote(saved->ID.value), Quote("github"));
  }
  if (saved->Endpoint != p1.Endpoint) {
    t.Errorf("saved config endpoint: got {}, want {}", Quote(saved->Endpoint), Quote(p1.Endpoint));
  }
  if (saved->Capabilities != p1.Capabilities) {
    t.Errorf("saved config capabilities: got {}, want {}", saved->Capabilities, p1.Capabilities);
  }
  // p1 carries no times, so values that are not zero must have been filled in on saving.
  if (saved->CreatedAt.IsZero()) t.Errorf("created_at should be set after first save");
  if (saved->UpdatedAt.IsZero()) t.Errorf("updated_at should be set after first save");

  // The ID is already stored, so this save has to replace the record and not fail as a duplicate.
  auto updated = configs->SaveProviderConfig(ctx, p2);
  if (!updated) t.Fatalf("SaveProviderConfig second save (update): {}", updated.error());
  if (updated->Endpoint != p2.Endpoint) {
    t.Errorf("updated endpoint: got {}, want {}", Quote(updated->Endpoint), Quote(p2.Endpoint));
  }
  if (updated->CredentialRef != "secret:github-token") {
    t.Errorf("updated credential_ref: got {}, want {}", Quote(updated->CredentialRef),
             Quote("secret:github-token"));
  }
  if (updated->Capabilities != p2.Capabilities) {
    t.Errorf("updated capabilities: got {}, want {}", updated->Capabilities, p2.Capabilities);
  }

  auto got = configs->GetProviderConfig(ctx, provider::ProviderID("github"));
  if (!got) t.Fatalf("GetProviderConfig: {}", got.error());
  // The result has two layers: the outer one tells whether the lookup worked, the inner one
  // whether the record exists. Both must be tested before the double dereference below.
  if (!got->has_value()) t.Fatalf("GetProviderConfig should return ok=true for existing config");
  const provider::Config& github = **got;
  if (github.ID != p2.ID) {
    t.Errorf("got config ID: got {}, want {}", Quote(github.ID.value), Quote(p2.ID.value));
  }
  if (github.Endpoint != p2.Endpoint) {
    t.Errorf("got config endpoint: got {}, want {}", Quote(github.Endpoint), Quote(p2.Endpoint));
  }
  if (github.CredentialRef != p2.CredentialRef) {
    t.Errorf("got config credential_ref: got {}, want {}", Quote(github.CredentialRef),
             Quote(p2.CredentialRef));
  }
  if (github.Capabilities != p2.Capabilities) {
    t.Errorf("got config capabilities: got {}, want {}", github.Capabilities, p2.Capabilities);
  }

  // An unknown identifier is no error: the call succeeds with an empty optional.
  auto missing = configs->GetProviderConfig(ctx, provider::ProviderID("nonexistent"));
  if (!missing) t.Fatalf("GetProviderConfig not-found: {}", missing.error());
  if (missing->has_value()) {
    t.Errorf("GetProviderConfig should return ok=false for non-existing config");
  }

  auto listed = configs->ListProviderConfigs(ctx);
  if (!listed) t.Fatalf("ListProviderConfigs: {}", listed.error());
  // Two saves under one ID must leave one record. The count is not fatal, so the later steps still
  // run and report.
  if (listed->size() != 1) t.Errorf("list config count: got {}, want 1", listed->size());

  if (auto r = configs->SaveProviderConfig(ctx, p3); !r) {
    t.Fatalf("SaveProviderConfig second config: {}", r.error());
  }

  auto both = configs->ListProviderConfigs(ctx);
  if (!both) t.Fatalf("ListProviderConfigs after second: {}", both.error());
  if (both->size() != 2) t.Errorf("list config count: got {}, want 2", both->size());
  // With fewer than two entries the count failure above already tells; a missing entry reads
  // as the empty identifier.
  const auto idAt = [&](std::size_t i) {
    return i < both->size() ? (*both)[i].ID.value : std::string();
  };
  // Listing goes by identifier, so github comes before gitlab.
  if (idAt(0) != "github" || idAt(1) != "gitlab") {
    t.Errorf("list order: got [{}, {}], want [{}, {}]", Quote(idAt(0)), Quote(idAt(1)),
             Quote("github"), Quote("gitlab"));
  }

  // The order of the two conditions matters: error() is read only when the save failed. The
  // failure must also carry a message, not just be a failure.
  if (auto r = configs->SaveProviderConfig(ctx, q1); r || r.error().Message().empty()) {
    t.Errorf("SaveProviderConfig with empty ID should return error");
  }
  if (configs->SaveProviderConfig(ctx, q2)) {
    t.Errorf("SaveProviderConfig with empty endpoint should return error");
  }
  if (configs->SaveProviderConfig(ctx, q3)) {
    t.Errorf("SaveProviderConfig with zero capabilities should return error");
  }

  // Read again after the gitlab save and the three refused ones, which must not have touched the
  // github record.
  auto again = configs->GetProviderConfig(ctx, provider::ProviderID("github"));
  // False both for a failed lookup and for a missing record; the message below tells them apart by
  // the error, which is empty when the record is merely missing.
  const bool ok = again && again->has_value();
  if (!ok) {
    t.Fatalf("GetProviderConfig for credential check: ok={}, err={}", ok,
             again ? Error() : again.error());
  }
  if ((*again)->CredentialRef != "secret:github-token") {
    t.Errorf("credential_ref roundtrip: got {}, want {}", Quote((*again)->CredentialRef),
             Quote("secret:github-token"));
  }
}

}  // namespace velk::storage_test
