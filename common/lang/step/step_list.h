// Step lists: a profile's steps as one byte string, and back.
//
//   WriteStep:    the step's code (1 byte), then its Write.
//   ToBytesStep:  WriteStep of every step in list order into one buffer; no count and no
//                 separator, so the reader finds each step by its code and layout.
// An absent list (nullptr) gives an absent byte string (nullopt), an empty list an empty one;
// the packs that carry the result write both as the empty blob.
//
// The reader side mirrors it for tools and tests: ToStepList reads steps until the bytes are
// used up and raises a tarvek::Fault on an unknown code or on data that ends inside a step
// ("step data ends inside a step" when the last step needed bytes beyond the end).
#pragma once

#include <cstdint>
#include <optional>

#include "common/base/bytes.h"
#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/step/step.h"

namespace tarvek::step {

// Returns `out`.
io::DataOutputX& WriteStep(io::DataOutputX& out, const Step& step);
// A null element (which the builders never hand over) is left out rather than written.
std::optional<Bytes> ToBytesStep(const StepList* steps);
inline std::optional<Bytes> ToBytesStep(const StepList& steps) { return ToBytesStep(&steps); }

// A new step of the kind of `code`, as its New... function makes it; nullptr for other codes.
StepPtr CreateStep(uint8_t code);
// One code byte and the step's fields. An unknown code raises "unknown step type : <code>".
StepPtr ReadStep(io::DataInputX& in);
// Every step of `bytes`, in order; the empty byte string gives the empty list.
StepList ToStepList(ByteView bytes);

}  // namespace tarvek::step
