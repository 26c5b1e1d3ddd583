// ScanRequest: what an export request will hold once parsed, read from its wire bytes before
// anything is allocated for it, so that the receiver can refuse or book a request by what it
// really costs rather than by its size on the wire (an empty span is 2 bytes on the wire and a
// few hundred once parsed).
//
// The walk follows the message type's descriptor through every nested message, counts the
// spans, data points and log records it meets, and adds up the memory the parser allocates:
//
//   message                  its object size and the allocator's 16 bytes, +16 in a repeated
//                            field (its pointer slot; slot arrays grow by doubling)
//   text or bytes            a string object with the allocator's share (48), a heap block of
//                            length + 24 beyond the 15 bytes a string holds inline; +16 repeated
//   repeated number          twice its size (arrays grow by doubling), packed or not
//   first element of a list  48 more (the list's first array: a header and four slots)
//   field of no known kind   32 (the parser keeps it aside), a length-delimited one also a heap
//                            string (48 + length + 24), a group 32 per byte; the first in a
//                            message 48 more
//
// Each wire occurrence counts as one allocation, so a singular field given twice (which the
// parser merges) is counted twice: the figure errs on the high side. The scan checks the
// framing (tags, lengths, nesting up to 128 deep), not the text of strings nor the parser's
// nesting limit of 100: a request that passes may still fail to parse, but one that fails never
// parses.
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvek::agent::otlp {

// What a scanned request holds.
struct RequestShape {
  int64_t spans = 0;    // Span messages
  int64_t points = 0;   // data points of every metric kind
  int64_t records = 0;  // LogRecord messages
  int64_t memory = 0;   // estimated bytes of the parsed request
};

// Where a scan may stop early: once any count passes its bound the rest of the request cannot
// change the verdict. 0 or less: no bound.
struct ScanBounds {
  int64_t spans = 0, points = 0, records = 0, memory = 0;
};

// The shape of the wire bytes of a message of `type`; none when they are not a well-formed
// encoding of it. With `bounds`, the walk ends as soon as one count passes its bound, and the
// shape holds the counts up to there.
std::optional<RequestShape> ScanRequest(const google::protobuf::Descriptor& type,
                                        std::string_view bytes, const ScanBounds& bounds = {});

}  // namespace tarvek::agent::otlp
