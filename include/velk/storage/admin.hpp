// Calls beyond the branch watch and provider delivery contracts, for operators and tools: what
// is being watched, and forgetting a delivery so that the provider's next one is handled again.
// The service core's own flow never makes them. They follow their stores: values reach the
// server as given (no trimming, no validation), there are no sentinels, and a failure is the
// client's error wrapped with the call's name. Implementations must allow concurrent calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velk/base/context.hpp"
#include "velk/base/error.hpp"
#include "velk/domain/model.hpp"
#include "velk/export.hpp"

namespace velk::storage {

class VELK_EXPORT BranchWatchAdminStore {
 public:
  virtual ~BranchWatchAdminStore() = default;
  // The watches of one repository (its id exactly as stored), or of every repository when
  // repoID is absent, ordered by repository id, branch and provider: a total order, the same
  // from call to call. Empty when there are none. Error "list branch watches: ...".
  virtual Result<std::vector<core::BranchWatch>> ListBranchWatches(
      const Context& ctx, const std::optional<std::string>& repoID) = 0;
};

class VELK_EXPORT ProviderDeliveryAdminStore {
 public:
  virtual ~ProviderDeliveryAdminStore() = default;
  // Forgets the delivery recorded for (provider, dedupe key), the pair RecordOnce recognises a
  // repeat by: true when a row was removed, false when none was recorded. The next RecordOnce
  // of the pair is a first one again. Error "delete delivery: ...".
  virtual Result<bool> DeleteDelivery(const Context& ctx, const std::string& provider,
                                      const std::string& dedupeKey) = 0;
};

}  // namespace velk::storage
