// Hiding passwords in database connection texts before they leave the packet.
//
// MaskConnectionString rewrites the text in three steps:
//  1. the items separated by single blanks, then
//  2. the items of that result separated by ';':
//     an item holding '=' is split at its first '=' into key and value, both trimmed of white
//     space; the value of a key "password", "pwd" or "passwd" (any letter case) becomes "#".
//     A password value that runs on past the other step's separator into further key=value
//     items ("password=x;host=db" in step 1) keeps those items: "password=#;host=db".
//     Every item with a non-empty key is written back as key, '=', value (blanks around the '='
//     go; a key repeated in several items shows the last value in all of them); other items are
//     kept as they are.
//  3. every URL authority ("scheme://user:secret@host") has the text between the user's ':' and
//     the last '@' before the path replaced by "#".
// The result is a fixed point: masking it again changes nothing. The empty text stays empty.
#pragma once

#include <string>
#include <string_view>

namespace tarvek::pack::udp {

std::string MaskConnectionString(std::string_view text);

// Step 3 alone: the password of every "scheme://user:password@host" authority becomes "#". The
// authority ends at the first '/', '?', '#' or white space after "://"; its user part ends at its
// last '@'.
std::string MaskUrlPasswords(std::string_view text);

}  // namespace tarvek::pack::udp
