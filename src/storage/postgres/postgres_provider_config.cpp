// pgProviderConfigStore: one configuration per git hosting provider in provider_configs, saved
// by upsert under the normalised provider identifier.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "storage/postgres/statements.hpp"
#include "storage/postgres/substores.hpp"

namespace velk::storage {

// Saves and looks up provider settings by normalised identifier, so spellings that normalise alike
// reach the same row. A save normalises first, then validates, then upserts; validation relies on
// that order because it only tests for empty values and reports the first one it finds. Every row
// is read back through scanProviderConfig, and a provider without a configuration is an empty
// optional, not an error.
Error validateProviderConfig(const provider::Config& cfg) {
  if (cfg.ID.value.empty()) {
    return Wrapf(ErrInvalidProviderConfig, "{}: id is required", ErrInvalidProviderConfig);
  }
  if (cfg.Endpoint.empty()) {
    return Wrapf(ErrInvalidProviderConfig, "{}: endpoint is required", ErrInvalidProviderConfig);
  }
  if (cfg.Capabilities.Empty()) {
    return Wrapf(ErrInvalidProviderConfig, "{}: capabilities must be non-zero",
                 ErrInvalidProviderConfig);
  }
  return {};
}

namespace {

// Lists the same columns in the same order as kListProviderConfigsSQL, since one scan function
// reads the rows of both.
constexpr std::string_view kGetProviderConfigSQL =
    "SELECT id, endpoint, credential_ref, capabilities, created_at, updated_at "
    "FROM provider_configs WHERE id=$1";

constexpr std::string_view kListProviderConfigsSQL =
    "SELECT id, endpoint, credential_ref, capabilities, created_at, updated_at "
    "FROM provider_configs ORDER BY id";

}  // namespace

// The caller owns the store but the executor is passed as a raw pointer, so it must outlive the
// store.
std::unique_ptr<pgProviderConfigStore> newPgProviderConfigStore(pg::Executor* pool) {
  return std::make_unique<pgProviderConfigStore>(pool);
}

// Returns the row as the server stored it, not the argument, so the caller sees the normalised
// values and the stored timestamps. Saving the same id again is an update, which is why no
// duplicate error is singled out.
Result<provider::Config> pgProviderConfigStore::SaveProviderConfig(const Context& ctx,
                                                                   const provider::Config& cfg) {
  const provider::Config c = cfg.Normalized();
  if (Error err = validateProviderConfig(c)) return std::unexpected(std::move(err));

  // The set travels as a signed 64-bit number with the same bits. A set with bit 63 on reads
  // as negative, which the column's check refuses: the save fails and writes nothing.
  const auto capabilities = static_cast<std::int64_t>(c.Capabilities.bits);
  pg::Row row =
      pool->QueryRow(ctx, kSaveProviderConfigSQL,
                     {c.ID.value, c.Endpoint, nullableString(c.CredentialRef), capabilities});
  auto saved = scanProviderConfig(row);
  if (!saved) {
    const Error& err = saved.error();
    return std::unexpected(Wrapf(err, "save provider config: {}", err));
  }
  return saved;
}

Result<std::optional<provider::Config>> pgProviderConfigStore::GetProviderConfig(
    const Context& ctx, const provider::ProviderID& id) {
  const provider::ProviderID normalized = id.Normalized();
  if (normalized.value.empty()) {
    return std::unexpected(
        Wrapf(ErrInvalidProviderConfig, "{}: id is required", ErrInvalidProviderConfig));
  }

  pg::Row row = pool->QueryRow(ctx, kGetProviderConfigSQL, {normalized.value});
  auto cfg = scanProviderConfig(row);
  if (!cfg) {
    const Error& err = cfg.error();
    // Not being configured is a normal answer here, so callers must test the optional as well as
    // the result.
    if (isNoRows(err)) return std::optional<provider::Config>();
    return std::unexpected(Wrapf(err, "get provider config: {}", err));
  }
  return std::optional<provider::Config>(std::move(*cfg));
}

Result<std::vector<provider::Config>> pgProviderConfigStore::ListProviderConfigs(
    const Context& ctx) {
  auto rows = pool->Query(ctx, kListProviderConfigsSQL);
  if (!rows) {
    const Error& err = rows.error();
    return std::unexpected(Wrapf(err, "list provider configs: {}", err));
  }
  // The cursor closes on every exit when `rows` goes out of scope.
  std::vector<provider::Config> configs;
  // Next returns false both at the end of the rows and when iteration fails, so the loop alone
  // cannot tell a full list from a partial one.
  while (rows->Next()) {
    auto cfg = scanProviderConfig(*rows);
    // One unreadable row fails the whole call, and the configurations gathered so far are dropped.
    if (!cfg) {
      const Error& err = cfg.error();
      return std::unexpected(Wrapf(err, "scan provider config: {}", err));
    }
    configs.push_back(std::move(*cfg));
  }
  // Without this check a connection lost midway would look like a shorter list of providers.
  if (Error err = rows->Err()) {
    return std::unexpected(Wrapf(err, "list provider configs rows error: {}", err));
  }
  return configs;
}

}  // namespace velk::storage
