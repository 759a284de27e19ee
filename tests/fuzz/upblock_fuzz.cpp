// The migration's Up-block extraction. The block is a trimmed part of the text that holds no
// end marker, and a block written back between the markers is extracted unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/trim.hpp"
#include "storage/migrate/migration_apply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string block = velk::storage::extractUpBlock(in);
  if (block.empty()) return 0;
  if (velk::TrimSpace(block) != block) std::abort();
  if (in.find(block) == std::string_view::npos) std::abort();
  if (block.find("-- +goose StatementEnd") != std::string::npos) std::abort();

  const std::string written = "-- +goose Up\n-- +goose StatementBegin\n" + block +
                              "\n-- +goose StatementEnd\n\n-- +goose Down\n";
  if (velk::storage::extractUpBlock(written) != block) std::abort();
  return 0;
}
