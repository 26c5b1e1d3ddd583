// EventPack (0x1400): one alert event, and the name tables of event levels and statuses.
//
// Body after the common header:
//   Level (1 byte), Title (text), Message (text), attribute count (1 byte),
//   then per attribute in map order: key (text), value (text).
// Uuid, Escalation, Status and Otype travel as the reserved attributes "_uuid_" (only when set),
// "_esca_" ("true"/"false"), "_status_" and "_otype_" (decimal). Write puts them into Attr with
// the map's put rule (an existing key keeps its place), so on a fresh pack they follow the
// caller's attributes in that order and stay in Attr afterwards; Read takes them out again, so a
// pack read from the wire holds only the caller's attributes in Attr. Eid never travels.
//
// The count is one byte: a map of more than 255 entries writes every reserved entry and only as
// many of the caller's attributes, in map order, as leave the total at 255.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/lang/pack/abstract_pack.h"
#include "common/util/hmap/string_key_linked_map.h"

namespace tarvek::pack {

inline constexpr uint8_t EVENT_LEVEL_NONE = 0;
inline constexpr uint8_t EVENT_LEVEL_INFO = 10;
inline constexpr uint8_t EVENT_LEVEL_WARNING = 20;
inline constexpr uint8_t EVENT_LEVEL_CRITICAL = 30;

inline constexpr int32_t EVENT_STATUS_ON = 1;
inline constexpr int32_t EVENT_STATUS_OFF = 2;
inline constexpr int32_t EVENT_STATUS_DISABLED = 4;
inline constexpr int32_t EVENT_STATUS_ACKNOWLEDGE = 8;

// The constant name tables, looked up both ways: levels 0 "NONE", 10 "INFO", 20 "WARNING",
// 30 "CRITICAL"; statuses 1 "ON", 2 "OFF", 4 "DISABLED", 8 "ACKNOWLEDGE". A number or name not
// in its table gives "" or 0.
std::string EventLevelName(int32_t level);
int32_t EventLevelValue(std::string_view name);
std::string EventStatusName(int32_t status);
int32_t EventStatusValue(std::string_view name);

// The most attributes one event carries on the wire, reserved ones included.
inline constexpr int kMaxEventAttrs = 255;

class EventPack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_EVENT;
  static constexpr std::string_view kName = "EventPack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
  // "ALERT ", then the header text, the level as the character of that code, the title, the
  // message and Attr's text, each followed by one blank.
  std::string ToString() const override;
  nlohmann::ordered_json ToJson() const override;

  // Gives the event a new random UUID unless it has one.
  void SetUuid();
  // Title length + Message length + 20 per attribute + 1.
  int64_t Size() const;

  std::string Uuid;
  bool Escalation = false;
  uint8_t Level = 0;
  std::string Title;
  std::string Message;
  int32_t Status = 0;
  int32_t Otype = 0;
  // Written to by Write (the reserved entries), hence mutable.
  mutable hmap::StringKeyLinkedMap<std::string> Attr;
  int64_t Eid = 0;  // in memory only
};

inline std::unique_ptr<EventPack> NewEventPack() { return std::make_unique<EventPack>(); }

}  // namespace tarvek::pack
