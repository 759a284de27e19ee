// An event as the outbox keeps it. Plain value; thread-safe.
#pragma once

#include <string>
#include <tuple>

#include "velk/base/time.hpp"
#include "velk/domain/record_format.hpp"

namespace velk::events {

struct Event {
  std::string ID{};
  std::string Type{};  // for example operation.started
  std::string Subject{};
  std::string Payload{};  // the bytes of a JSON object, UTF-8
  Time CreatedAt{};

  bool operator==(const Event&) const = default;
};

}  // namespace velk::events

// The payload prints as its text, not as a list of byte values.
template <>
struct velk::core::RecordFields<velk::events::Event> {
  using Event = velk::events::Event;
  static constexpr std::tuple kFields{
      Field{"ID", &Event::ID},
      Field{"Type", &Event::Type},
      Field{"Subject", &Event::Subject},
      Field{"Payload", &Event::Payload},
      Field{"CreatedAt", &Event::CreatedAt},
  };
};
