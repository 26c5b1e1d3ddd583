/*
 * Swaps the positions for descending order instead of negating the result, and compares a
 * StringList as text because GetDouble would have to parse its elements and could raise a fault.
 */
#include "common/lang/list/any_list.h"

#include "common/util/compare/compare.h"

namespace tarvek::list {

int CompareChild(const AnyList& list, bool ascending, int64_t i, int64_t j) {
  const int64_t first = ascending ? i : j;
  const int64_t second = ascending ? j : i;
  if (list.GetType() == kStringList) {
    const std::string x = list.GetString(first);
    const std::string y = list.GetString(second);
    return compare::CompareToString(x, y);
  }
  const double x = list.GetDouble(first);
  const double y = list.GetDouble(second);
  return compare::CompareToDouble(x, y);
}

}  // namespace tarvek::list
