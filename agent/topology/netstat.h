// The host's TCP picture from the output of "netstat -an -t".
//
// Output form: one socket per line, fields separated by runs of blanks, tabs and line breaks:
//   Proto Recv-Q Send-Q Local-Address Foreign-Address State
//   tcp        0      0 0.0.0.0:8080  0.0.0.0:*       LISTEN
// Only lines beginning with "tcp" ("tcp6" included) are read; a line with fewer than six fields,
// and a line longer than kMaxLineBytes, is skipped and the lines after it are still read.
//
// Filing (NODE, common/lang/topology/node.h): a "LISTEN" line adds the listening links of its
// local address (a wildcard address once per local address of the host, "127.0.0.1" never); any
// other state adds the foreign end as an outbound link unless an address is IPv6, the foreign
// address is "127.0.0.1" or the local end is one the node listens on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/lang/topology/node.h"
#include "common/util/hmap/string_set.h"

namespace tarvek::agent::topology {

using ::tarvek::topology::NODE;

// The longest line read, line end excluded.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// How long a netstat run may take: the control task that asks for the topology waits for it.
inline constexpr int64_t kNetstatTimeoutMs = 10000;

// Runs the program and returns its standard output, or the error.
using NetstatRunner = std::function<Result<std::string>()>;

// Runs "netstat" (found on PATH, no shell) with "-an" and "-t" in a process group of its own,
// waits for it at most `timeout_ms` and returns its standard output. A program that cannot be
// started or ends with a non-zero status gives the error; one that has not ended within the
// limit is killed with its group and reaped, and gives the error "no answer within <ms> ms,
// killed". Standard error is discarded.
Result<std::string> Netstat(int64_t timeout_ms = kNetstatTimeoutMs);

// A node filled from the whole output; `local_ips` are the host's addresses for wildcard
// listeners. Every listening line is filed before the outbound ones, so that a connection
// accepted by a local server is never taken for an outbound one, whatever the line order.
std::shared_ptr<NODE> ParseNetstat(std::string_view output, const hmap::StringSet& local_ips);

// Files one output line into `node` (the line need not begin with "tcp").
void Parse(NODE& node, std::string_view line, const hmap::StringSet& local_ips);

}  // namespace tarvek::agent::topology
