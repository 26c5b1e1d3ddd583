// The value forms of datagram bodies, and the two visitors through which every packet kind
// states its layout once for both directions.
//
//   Text:        unsigned 16-bit big-endian byte count, then the bytes as they are (at most 65535;
//                count 0 is the empty text).
//   Number text: a Text holding a signed decimal integer, 0 written as the empty text, read with
//                the general rule of number_text.h at the field's width.
//   Fixed:       4- or 8-byte big-endian integers (only the prefix uses them).
//
// A kind writes its layout as one template over the visitor:
//   template <typename Io, typename Self> void Transfer(Io& io, Self& self) {
//     io.Text(self.Host, 2048); io.Number(self.Status); ...
//   }
// BodyReader fills the fields (limits are ignored: a reader takes what arrives); BodyWriter
// writes them, cutting a text to its limit in bytes when one is given. A count read from the body
// is checked against the bytes left before anything is allocated; a field that starts at the end
// of the body raises the reader's fault.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"

namespace tarvek::pack::udp {

inline constexpr int kNoLimit = -1;

class BodyReader {
 public:
  explicit BodyReader(io::DataInputX& in) : in_(in) {}

  void Text(std::string& field, int limit = kNoLimit) {
    (void)limit;
    in_.ReadTextShortLengthInto(field);
  }
  void Number(int32_t& field);
  void Number(int64_t& field);
  void Fixed(int32_t& field) { field = in_.ReadInt(); }
  void Fixed(int64_t& field) { field = in_.ReadLong(); }

 private:
  io::DataInputX& in_;
};

class BodyWriter {
 public:
  explicit BodyWriter(io::DataOutputX& out) : out_(out) {}

  void Text(std::string_view field, int limit = kNoLimit);
  void Number(int64_t field);
  void Fixed(int32_t field) { out_.WriteInt(field); }
  void Fixed(int64_t field) { out_.WriteLong(field); }

 private:
  io::DataOutputX& out_;
};

// The error fields that several step packets carry as one group, read or written in order.
template <typename Io, typename Self>
void TransferErrors(Io& io, Self& p) {
  io.Text(p.ErrorType);
  io.Text(p.ErrorMessage);
  io.Text(p.Stack);
}

}  // namespace tarvek::pack::udp
