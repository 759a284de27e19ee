#include "services/core/internal/provider/provider.hpp"

#include <string>
#include <utility>

#include "platform/text/trim.hpp"

namespace velk::provider {

ProviderID ProviderID::Normalized() const {
  std::string id = TrimSpace(value);
  // Identifiers are ASCII names; other bytes are left as they are.
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ProviderID{std::move(id)};
}

Config Config::Normalized() const {
  Config out = *this;
  out.ID = ID.Normalized();
  out.Endpoint = TrimSpace(Endpoint);
  out.CredentialRef = TrimSpace(CredentialRef);
  return out;
}

}  // namespace velk::provider
