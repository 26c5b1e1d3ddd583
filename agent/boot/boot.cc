/*
 * Hands out the build's version constants as owned strings, ready for c_str().
 */
#include "agent/boot/boot.h"

namespace tarvek::agent::boot {

std::string AgentVersion() { return std::string(kAgentVersion); }

std::string AgentBuildNo() { return std::string(kAgentBuildNo); }

}  // namespace tarvek::agent::boot
