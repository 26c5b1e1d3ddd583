#include "agent/topology/netstat.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/util/cmdutil/cmdutil.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::topology {
namespace {

constexpr std::string_view kSeparators = " \t\r\n";

struct SocketLine {
  std::string local;
  std::string foreign;
  bool listen = false;
};

// Fields 4, 5 and 6 of a line; nothing for fewer than six fields.
std::optional<SocketLine> ReadSocketLine(std::string_view line) {
  std::vector<std::string> fields = stringutil::Tokenizer(line, kSeparators);
  if (fields.size() < 6) return std::nullopt;
  return SocketLine{std::move(fields[3]), std::move(fields[4]), fields[5] == "LISTEN"};
}

}  // namespace

Result<std::string> netstat() {
  Result<cmdutil::PipelineOutput> run = cmdutil::Pipeline({{"netstat", {"-an", "-t"}}});
  if (!run.ok()) return Result<std::string>::Failure(run.error());
  const Bytes& out = run.value().output;
  return std::string(out.begin(), out.end());
}

void parse(NODE& node, std::string_view line, const hmap::StringSet& local_ips) {
  std::optional<SocketLine> socket = ReadSocketLine(line);
  if (!socket) return;
  if (socket->listen) {
    node.AddListen(local_ips, socket->local);
  } else {
    node.AddOuter(socket->local, socket->foreign);
  }
}

std::shared_ptr<NODE> parseNetstat(std::string_view output, const hmap::StringSet& local_ips) {
  auto node = ::tarvek::topology::NewNODE();
  std::vector<SocketLine> outbound;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.size() > kMaxLineBytes || !line.starts_with("tcp")) continue;
    std::optional<SocketLine> socket = ReadSocketLine(line);
    if (!socket) continue;
    if (socket->listen) {
      node->AddListen(local_ips, socket->local);
    } else {
      outbound.push_back(std::move(*socket));
    }
  }
  for (const SocketLine& socket : outbound) node->AddOuter(socket.local, socket.foreign);
  return node;
}

}  // namespace tarvek::agent::topology
