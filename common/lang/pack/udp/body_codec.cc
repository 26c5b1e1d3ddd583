/*
 * Carries number fields as length-prefixed decimal texts and cuts texts to a byte limit on
 * writing.
 */
#include "common/lang/pack/udp/body_codec.h"

#include "common/lang/pack/udp/number_text.h"

namespace tarvek::pack::udp {

void BodyReader::Number(int32_t& field) { field = ParseNumberText32(in_.ReadTextShortLength()); }

void BodyReader::Number(int64_t& field) { field = ParseNumberText64(in_.ReadTextShortLength()); }

void BodyWriter::Text(std::string_view field, int limit) {
  // A limit of 0 writes the empty text; a negative one such as kNoLimit cuts nothing.
  if (limit >= 0 && field.size() > static_cast<size_t>(limit)) field = field.substr(0, limit);
  out_.WriteTextShortLength(field);
}

void BodyWriter::Number(int64_t field) { out_.WriteTextShortLength(FormatNumberText(field)); }

}  // namespace tarvek::pack::udp
