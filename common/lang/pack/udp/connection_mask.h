// Hiding passwords in database connection texts before they leave the packet.
//
// MaskConnectionString is contract::MaskConnectionString (contract/connection_mask.h states the
// grammar and the wire form): the PHP extension hides passwords with the same grammar, and a text
// it hid comes out of here as the raw text would. The empty text stays empty.
#pragma once

#include <string>
#include <string_view>

namespace tarvek::pack::udp {

std::string MaskConnectionString(std::string_view text);
// `text` = MaskConnectionString(text), copying only when the masking changed something.
void MaskConnectionStringInPlace(std::string& text);

}  // namespace tarvek::pack::udp
