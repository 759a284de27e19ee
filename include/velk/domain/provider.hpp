// Git hosting providers: their identifiers, the capability bit set and the configuration of
// one provider. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "velk/base/time.hpp"
#include "velk/domain/record_format.hpp"
#include "velk/domain/text_type.hpp"
#include "velk/export.hpp"

namespace velk::provider {

// Names a provider (for example github); kept and compared in normalised form.
struct VELK_EXPORT ProviderID : core::TextType<ProviderID> {
  using TextType::TextType;

  // Without surrounding white space, in lower case.
  ProviderID Normalized() const;
};

// What a provider can do: a set of bits.
struct Capability {
  std::uint64_t bits = 0;

  // True when every bit of `flags` is present; an empty `flags` asks for nothing and gives
  // false, so that a check against an unset constant never passes by accident.
  constexpr bool Has(Capability flags) const noexcept {
    return flags.bits != 0 && (bits & flags.bits) == flags.bits;
  }
  constexpr bool Empty() const noexcept { return bits == 0; }

  friend constexpr Capability operator|(Capability a, Capability b) noexcept {
    return {a.bits | b.bits};
  }
  friend constexpr Capability operator&(Capability a, Capability b) noexcept {
    return {a.bits & b.bits};
  }
  friend constexpr Capability operator^(Capability a, Capability b) noexcept {
    return {a.bits ^ b.bits};
  }
  friend constexpr Capability operator~(Capability a) noexcept { return {~a.bits}; }
  constexpr Capability& operator|=(Capability o) noexcept {
    bits |= o.bits;
    return *this;
  }
  constexpr Capability& operator&=(Capability o) noexcept {
    bits &= o.bits;
    return *this;
  }
  constexpr bool operator==(const Capability&) const noexcept = default;
};

inline constexpr Capability CapabilityChangeRequest{1};
inline constexpr Capability CapabilityWebhook{2};
inline constexpr Capability CapabilityChecks{4};
inline constexpr Capability CapabilityComment{8};

constexpr bool Has(Capability set, Capability flags) noexcept {
  return set.Has(flags);
}

// The configuration of one provider.
struct VELK_EXPORT Config {
  ProviderID ID{};
  std::string Endpoint{};       // base address of the provider's interface
  std::string CredentialRef{};  // empty when there is none
  Capability Capabilities{};    // a stored configuration has at least one bit
  Time CreatedAt{};
  Time UpdatedAt{};

  // A copy with the identifier trimmed and lower-cased and the endpoint and credential
  // reference trimmed; capabilities and instants are copied as they are.
  Config Normalized() const;
  // True when the provider has every capability in `flags` (see Capability::Has).
  bool Supports(Capability flags) const noexcept { return Capabilities.Has(flags); }

  bool operator==(const Config&) const = default;
};

}  // namespace velk::provider

template <>
struct std::hash<velk::provider::ProviderID> : velk::core::TextTypeHash {};

// `{}` prints the bits as an unsigned decimal number.
template <>
struct fmt::formatter<velk::provider::Capability> : fmt::formatter<std::uint64_t> {
  template <typename FormatContext>
  auto format(velk::provider::Capability c, FormatContext& ctx) const {
    return fmt::formatter<std::uint64_t>::format(c.bits, ctx);
  }
};

template <>
struct velk::core::RecordFields<velk::provider::Config> {
  using Config = velk::provider::Config;
  static constexpr std::tuple kFields{
      Field{"ID", &Config::ID},
      Field{"Endpoint", &Config::Endpoint},
      Field{"CredentialRef", &Config::CredentialRef},
      Field{"Capabilities", &Config::Capabilities},
      Field{"CreatedAt", &Config::CreatedAt},
      Field{"UpdatedAt", &Config::UpdatedAt},
  };
};
