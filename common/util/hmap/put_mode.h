// PUT_MODE: where an insertion-ordered map or set places a new key and what it does with a key
// that is already present.
//
//   PUT_MOVE_FIRST (1)  new key first; a present key moves to the front
//   PUT_MOVE_LAST  (2)  new key last;  a present key moves to the end
//   PUT_KEEP_FIRST (3)  new key first; a present key keeps its place
//   PUT_KEEP_LAST  (4)  new key last;  a present key keeps its place
//
// The mode also picks the eviction end of a bounded map: modes 1 and 3 push out the last entries,
// modes 2 and 4 the first. Put uses 4, PutLast 2 and PutFirst 1 in every ordered map and set.
#pragma once

namespace tarvek::hmap {

enum PUT_MODE : int {
  PUT_MOVE_FIRST = 1,
  PUT_MOVE_LAST = 2,
  PUT_KEEP_FIRST = 3,
  PUT_KEEP_LAST = 4,
};

// True for the modes that link a new key at the front (and so evict from the end).
constexpr bool PutsFirst(PUT_MODE mode) { return mode == PUT_MOVE_FIRST || mode == PUT_KEEP_FIRST; }

}  // namespace tarvek::hmap
