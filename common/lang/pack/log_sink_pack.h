// LogSinkPack (0x170a): one log line for the collector: a category, tags naming its source, the
// line's text and position, and optional extra fields.
//
// Body after the common header:
//   reserved (1 byte, written 0, ignored on reading), Category (text), TagHash (decimal),
//   Tags (80 and the map body), Line (decimal), Content (text),
//   fields flag (1 byte: 1 when Fields is present and not empty), Fields (80 and the map body,
//   only after the flag 1).
// TagHash follows the rule of tag_values.h: a non-zero hash travels as it is; 0 with tags is
// computed (ResetTagHash) on write and kept. Unlike the tag count pack the hash is public, and
// TransferOidToTag clears it when it adds a tag so that the next write computes it afresh.
//
// Reading: a tag value whose code is not 80 leaves the pack without tags (nothing more is read for
// that field); Fields is replaced only after the flag 1 (a field value whose code is not 80 leaves
// it absent). A body that ends early fails the read.
//
// The pack has no lock; it belongs to the task that builds it until it is queued, and afterwards
// only the sending task touches it (Write may store TagHash).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/base/bytes.h"
#include "common/lang/pack/abstract_pack.h"
#include "common/lang/value/map_value.h"

namespace tarvek::pack {

class LogSinkPack final : public PackBase {
 public:
  static constexpr int16_t kType = PACK_LOGSINK;
  static constexpr std::string_view kName = "LogSinkPack";
  int16_t GetPackType() const override { return kType; }
  void Write(io::DataOutputX& out) const override;
  // Reads the whole body before changing any field.
  void Read(io::DataInputX& in) override;
  // "LogSinkPack ", the header text, " [category=", the category, ", tagHash=", the hash,
  // ", tags=", the tags, ", content=", the content, ", fields=", the fields and "]", joined by
  // single blanks, and a line feed.
  std::string ToString() const override;
  nlohmann::ordered_json ToJson() const override;

  const std::string& GetContent() const { return Content; }
  void SetContent(std::string content) { Content = std::move(content); }
  // The content form: the byte 1, Content (text), Line (decimal).
  Bytes GetContentBytes() const;
  // Takes Content and Line from a content form whose first byte is 1; any other input changes
  // nothing. Never fails: a damaged form keeps what was read before the damage.
  void SetContentBytes(ByteView bytes);
  // The tags as 80 and the map body; TagHash is not touched.
  Bytes GetTabAsBytes() const;
  // TagHash = Hash64 of GetTabAsBytes; returns those bytes.
  Bytes ResetTagHash();
  // Puts the header's Oid, Okind and Onode, each when not 0, as the decimal tags "oid", "okind"
  // and "onode" unless the tag is already there; every tag put clears TagHash.
  void TransferOidToTag();

  std::string Category;
  mutable int64_t TagHash = 0;  // stored by Write when 0 and there are tags
  std::shared_ptr<value::MapValue> Tags = value::NewMapValue();  // never null
  int64_t Line = 0;
  std::string Content;
  std::shared_ptr<value::MapValue> Fields = value::NewMapValue();  // may be null
};

inline std::unique_ptr<LogSinkPack> NewLogSinkPack() { return std::make_unique<LogSinkPack>(); }

}  // namespace tarvek::pack
