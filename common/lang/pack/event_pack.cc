/*
 * Maps event levels and statuses to names and back, and carries an alert event over the wire. Four
 * members have no place of their own in the body: Write folds them into the attribute map as text
 * under reserved keys, and Read lifts them out again. The map is therefore shared state between
 * the caller's attributes and the pack's own, and what it holds depends on whether Write has run.
 */
#include "common/lang/pack/event_pack.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/base/strconv.h"
#include "common/base/unicode.h"
#include "common/util/uuidutil/uuidutil.h"

namespace tarvek::pack {
namespace {

constexpr std::string_view kUuidKey = "_uuid_";
constexpr std::string_view kEscaKey = "_esca_";
constexpr std::string_view kStatusKey = "_status_";
constexpr std::string_view kOtypeKey = "_otype_";

// Must list each reserved key that Write puts; a key left out here would count as a caller's
// attribute and could be dropped when the map is too large.
bool IsReserved(std::string_view key) {
  return key == kUuidKey || key == kEscaKey || key == kStatusKey || key == kOtypeKey;
}

struct NamedNumber {
  int32_t number;
  std::string_view name;
};

constexpr NamedNumber kLevels[] = {{EVENT_LEVEL_NONE, "NONE"},
                                   {EVENT_LEVEL_INFO, "INFO"},
                                   {EVENT_LEVEL_WARNING, "WARNING"},
                                   {EVENT_LEVEL_CRITICAL, "CRITICAL"}};
constexpr NamedNumber kStatuses[] = {{EVENT_STATUS_ON, "ON"},
                                     {EVENT_STATUS_OFF, "OFF"},
                                     {EVENT_STATUS_DISABLED, "DISABLED"},
                                     {EVENT_STATUS_ACKNOWLEDGE, "ACKNOWLEDGE"}};

template <size_t N>
std::string NameOf(const NamedNumber (&table)[N], int32_t number) {
  for (const NamedNumber& e : table) {
    if (e.number == number) return std::string(e.name);
  }
  return "";
}

template <size_t N>
int32_t NumberOf(const NamedNumber (&table)[N], std::string_view name) {
  for (const NamedNumber& e : table) {
    if (e.name == name) return e.number;
  }
  return 0;
}

// Removes `key` from the map; the value it had, or nothing.
std::optional<std::string> Take(hmap::StringKeyLinkedMap<std::string>& map, std::string_view key) {
  // The separate test keeps an absent key apart from one whose value is the empty string.
  if (!map.ContainsKey(key)) return std::nullopt;
  return map.Remove(key);
}

// Text that does not parse as a 32-bit decimal gives 0 instead of failing the whole read.
int32_t DecimalOrZero(const std::string& text) {
  return static_cast<int32_t>(ParseInt(text, 10, 32).Or(0));
}

}  // namespace

std::string EventLevelName(int32_t level) { return NameOf(kLevels, level); }
int32_t EventLevelValue(std::string_view name) { return NumberOf(kLevels, name); }
std::string EventStatusName(int32_t status) { return NameOf(kStatuses, status); }
int32_t EventStatusValue(std::string_view name) { return NumberOf(kStatuses, name); }

void EventPack::Write(io::DataOutputX& out) const {
  header.Write(out);
  out.WriteByte(Level);
  out.WriteText(Title);
  out.WriteText(Message);

  // The entries are put again on each call, so a second Write carries the current Escalation,
  // Status and Otype. With an empty Uuid nothing is put, and a "_uuid_" entry already in Attr
  // stays and is sent.
  if (!Uuid.empty()) Attr.Put(kUuidKey, Uuid);
  Attr.Put(kEscaKey, Escalation ? "true" : "false");
  Attr.Put(kStatusKey, ToText(Status));
  Attr.Put(kOtypeKey, ToText(Otype));

  // Snapshot the entries so that the count matches what is written. Reserved entries always go;
  // the caller's attributes fill what the one-byte count leaves.
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> keys = Attr.KeyArray();
  int reserved = 0;
  for (const std::string& key : keys) reserved += IsReserved(key) ? 1 : 0;
  // With 300 entries, 4 of them reserved, room is 251: the first 251 of the 296 caller's
  // attributes are sent, and 251 + 4 makes 255.
  int room = kMaxEventAttrs - reserved;
  for (std::string& key : keys) {
    if (!IsReserved(key)) {
      // Skips instead of leaving the loop, because reserved keys usually sit behind the caller's
      // and must still be reached.
      if (room <= 0) continue;
      --room;
    }
    std::string v = Attr.Get(key);
    entries.emplace_back(std::move(key), std::move(v));
  }
  // The cast loses nothing, since the loop above keeps the total within 255.
  out.WriteByte(static_cast<uint8_t>(entries.size()));
  for (const auto& [key, v] : entries) {
    out.WriteText(key);
    out.WriteText(v);
  }
}

void EventPack::Read(io::DataInputX& in) {
  header.Read(in);
  Level = in.ReadByte();
  Title = in.ReadText();
  Message = in.ReadText();
  const int count = in.ReadByte();
  for (int i = 0; i < count; ++i) {
    std::string key = in.ReadText();
    std::string v = in.ReadText();
    Attr.Put(key, std::move(v));
  }
  if (in.Available() < 0) throw Fault("EventPack: data ends inside the pack");

  // Taking the keys out waits until the length check has passed. A reserved key that did not
  // arrive leaves its member unchanged, and Escalation becomes true only for the exact text
  // "true".
  if (auto esca = Take(Attr, kEscaKey)) Escalation = *esca == "true";
  if (auto uuid = Take(Attr, kUuidKey)) Uuid = std::move(*uuid);
  if (auto otype = Take(Attr, kOtypeKey)) Otype = DecimalOrZero(*otype);
  if (auto status = Take(Attr, kStatusKey)) Status = DecimalOrZero(*status);
}

std::string EventPack::ToString() const {
  std::string level;
  AppendRune(level, Level);
  return "ALERT " + header.ToString() + " " + level + " " + Title + " " + Message + " " +
         Attr.ToString() + " ";
}

nlohmann::ordered_json EventPack::ToJson() const {
  nlohmann::ordered_json out = header.ToJson();
  out["Level"] = Level;
  out["Title"] = Title;
  out["Message"] = Message;
  out["Uuid"] = Uuid;
  out["Escalation"] = Escalation;
  out["Status"] = Status;
  out["Otype"] = Otype;
  nlohmann::ordered_json attr = nlohmann::ordered_json::object();
  for (const std::string& key : Attr.KeyArray()) attr[key] = Attr.Get(key);
  out["Attr"] = std::move(attr);
  return out;
}

void EventPack::SetUuid() {
  // An existing id is kept, so repeated calls do not change the identity of the event.
  if (Uuid.empty()) Uuid = uuidutil::Generate();
}

// A 5-byte title, a 10-byte message and 2 attributes give 5 + 10 + 40 + 1 = 56. Reserved entries
// that Write has left in Attr count too, so the result can grow after a Write.
int64_t EventPack::Size() const {
  return static_cast<int64_t>(Title.size() + Message.size()) + 20 * Attr.Size() + 1;
}

}  // namespace tarvek::pack
