// JSON forms of what packs and steps carry, for their ToJson: typed values as their natural JSON
// kind and byte arrays as lower-case hex text. Texts are put in as they are (not checked for
// UTF-8); the printer replaces invalid bytes.
#pragma once

#include <nlohmann/json.hpp>

#include "common/base/bytes.h"
#include "common/lang/value/value.h"

namespace tarvek::value {

// null for an absent value and for NullValue; booleans, numbers and texts as themselves; text
// maps as objects, integer maps as objects keyed by the decimal key, lists and arrays as arrays;
// any other kind as its text form.
nlohmann::ordered_json ValueToJson(const Value* v);

// "0a1b..." for the bytes 0x0a 0x1b ...
std::string HexText(ByteView bytes);

}  // namespace tarvek::value
