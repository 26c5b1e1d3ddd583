// Nodes and readable results for the span tree tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/span/node.h"
#include "common/base/format.h"

namespace tarvek::agent::otlp::span::testing {

inline NodePtr MakeNode(std::string_view id, std::string_view pid = "", uint64_t start = 0,
                        uint64_t end = 0) {
  auto n = std::make_shared<Node>();
  n->ID = std::string(id);
  n->PID = std::string(pid);
  n->StartTimestamp = start;
  n->EndTimestamp = end;
  return n;
}

// "ID step/parent" per node, in list order.
inline std::vector<std::string> Steps(const std::vector<NodePtr>& nodes) {
  std::vector<std::string> out;
  for (const NodePtr& n : nodes) out.push_back(Sprintf("%s %d/%d", n->ID, n->StepID, n->PStepID));
  return out;
}

// The same for a result that may be none (given as {"none"}).
inline std::vector<std::string> Steps(const std::optional<std::vector<NodePtr>>& nodes) {
  if (!nodes) return {"none"};
  return Steps(*nodes);
}

}  // namespace tarvek::agent::otlp::span::testing
