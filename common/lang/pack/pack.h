// Pack: the unit of the collector protocol. On the wire a pack is its 16-bit type code
// (big-endian) followed by its body; every body but the server-information one begins with the
// common header (abstract_pack.h). This header holds the interface every pack type implements
// and the type codes; each pack class names its code and its type name (kType, kName), and
// pack_registry.cc lists the classes that the factory makes.
//
// A pack has one owner at a time (the task that builds it, then the send queue, then the sender
// that writes it), handed over as a PackPtr (std::unique_ptr<Pack>); it has no lock of its own.
// A place that keeps a pack after handing it on (to send it again, or to two readers) holds it
// as std::shared_ptr<const Pack> or keeps a copy.
//
// Only the JSON declarations come with this header: a file that uses ToJson or DescribePack
// results includes <nlohmann/json.hpp> itself.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"

namespace tarvek::pack {

// Type codes. The type names are matched letter for letter against configured lists.
inline constexpr int16_t PACK_PARAM = 0x0100;
inline constexpr int16_t PACK_COUNTER_1 = 0x0201;
inline constexpr int16_t PACK_PROFILE = 0x0300;
inline constexpr int16_t PACK_PROFILE_STEP_SPLIT = 0x0302;
inline constexpr int16_t PACK_ACTIVESTACK_1 = 0x0401;
inline constexpr int16_t PACK_TEXT = 0x0700;
inline constexpr int16_t PACK_ERROR_SNAP_1 = 0x0801;
inline constexpr int16_t PACK_STAT_SERVICE = 0x0900;
inline constexpr int16_t PACK_STAT_TRANSACTION_1 = 0x0901;
inline constexpr int16_t PACK_STAT_GENERAL = 0x0910;
inline constexpr int16_t PACK_STAT_GENERAL_1M = 0x0911;
inline constexpr int16_t PACK_STAT_SQL = 0x0a00;
inline constexpr int16_t PACK_STAT_HTTPC = 0x0b00;
inline constexpr int16_t PACK_STAT_ERROR = 0x0c00;
inline constexpr int16_t PACK_REALTIME_USER = 0x0f00;
inline constexpr int16_t PACK_STAT_REMOTE_IP = 0x1100;
inline constexpr int16_t PACK_STAT_USER_AGENT = 0x1200;
inline constexpr int16_t PACK_EVENT = 0x1400;
inline constexpr int16_t PACK_HITMAP_1 = 0x1501;
inline constexpr int16_t PACK_EXTENSION = 0x1600;
inline constexpr int16_t PACK_TAG_COUNT = 0x1601;
inline constexpr int16_t PACK_TAG_LOG = 0x1602;
inline constexpr int16_t PACK_OPEN_MX = 0x1603;
inline constexpr int16_t PACK_OPEN_MX_HELP = 0x1604;
inline constexpr int16_t PACK_COMPOSITE = 0x1700;
inline constexpr int16_t PACK_ADDIN_COUNT = 0x1703;
inline constexpr int16_t PACK_LOGSINK = 0x170a;
inline constexpr int16_t PACK_ZIP = 0x170b;
inline constexpr int16_t PACK_LOGSINK_ZIP = 0x170d;
inline constexpr int16_t PACK_SERVER_INFO = 0x6500;

// The name of every code without a name of its own; some pack classes have it as their kName.
inline constexpr std::string_view kUnnamedPack = "Unknown";

// The name of a type code, from the registry rows (pack_registry.cc); kUnnamedPack for others.
// This is the name matched against configured lists, so a few codes of the system answer
// kUnnamedPack too.
std::string GetPackTypeString(int16_t code);
// The name that tools and tests show for a code: GetPackTypeString's, or the type's own where
// that one is kUnnamedPack (ProfileStepSplitPack, StatTransactionPack1, the one-minute
// StatGeneralPack, TagLogPack, ServerInfoPack); kUnnamedPack for a code without a row.
std::string PackKindName(int16_t code);

class Pack {
 public:
  virtual ~Pack() = default;

  // Header operations (project code, time, object id, kind, node).
  virtual int64_t GetPCODE() const = 0;
  virtual int16_t GetPackType() const = 0;
  virtual int64_t GetTime() const = 0;
  // Reads the body, header included; raises a tarvek::Fault on malformed or short input, after
  // which the pack's content is unspecified and the pack is to be dropped.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetOID(int32_t oid) = 0;
  virtual void SetOKIND(int32_t okind) = 0;
  virtual void SetONODE(int32_t onode) = 0;
  virtual void SetPCODE(int64_t pcode) = 0;
  virtual void SetTime(int64_t time) = 0;
  // Writes the body, header included. Never fails.
  virtual void Write(io::DataOutputX& out) const = 0;

  // Debug text of the pack.
  virtual std::string ToString() const = 0;
  // The pack's fields as a JSON object (no type code or name; see DescribePack), for tools and
  // tests that look at traffic, in wire order. May raise a tarvek::Fault for content that cannot be
  // decoded.
  virtual nlohmann::ordered_json ToJson() const = 0;
};

using PackPtr = std::unique_ptr<Pack>;

// Hands `pack` over as a T when it is one; otherwise returns nullptr and leaves `pack` as it was.
template <typename T>
std::unique_ptr<T> PackAs(PackPtr& pack) {
  T* typed = dynamic_cast<T*>(pack.get());
  if (typed == nullptr) return nullptr;
  static_cast<void>(pack.release());
  return std::unique_ptr<T>(typed);
}
// The pack as a T when it is one; otherwise nullptr, and the pack is dropped.
template <typename T>
std::unique_ptr<T> PackAs(PackPtr&& pack) {
  PackPtr taken = std::move(pack);
  return PackAs<T>(taken);
}

// How deep packs may hold packs (composite packs in composite packs, zip records in zip records)
// when read (ReadPack) or described (DescribePack); deeper input raises "pack nesting too deep".
inline constexpr int kMaxPackNesting = 32;

// What ReadPack charges a DecodeBudget for the pack it makes, besides what reading it charges:
// an estimate of the memory of a pack of any type with the tables it makes for itself.
inline constexpr int64_t kPackBytes = 16384;

// {"type": code, "name": PackKindName(code)} followed by the fields of pack.ToJson().
nlohmann::ordered_json DescribePack(const Pack& pack);

// Where ToJson meets content of the pack that does not decode (records, steps, columns), it puts
// out[key] = the fault's text with PutDecodeFault, which also counts it for the thread: a tool
// compares DecodeFaults() before and after DescribePack to tell a description that is not whole.
void PutDecodeFault(nlohmann::ordered_json& out, const char* key, const std::exception& fault);
int64_t DecodeFaults();

}  // namespace tarvek::pack
