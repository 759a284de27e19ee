/*
 * Normalises provider settings into trimmed copies and leaves the original unchanged; only the ID
 * is lower-cased, since the other fields keep their case.
 */
#include "velk/domain/provider.hpp"

#include <string>
#include <utility>

#include "base/trim.hpp"
#include "base/utf8.hpp"

namespace velk::provider {

ProviderID ProviderID::Normalized() const {
  return ProviderID{ToLower(TrimSpaceView(value))};
}

Config Config::Normalized() const {
  Config out = *this;
  out.ID = ID.Normalized();
  out.Endpoint = TrimSpace(Endpoint);
  out.CredentialRef = TrimSpace(CredentialRef);
  return out;
}

}  // namespace velk::provider
