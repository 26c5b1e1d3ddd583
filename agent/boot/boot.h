// The version text and build number of this build.
#pragma once

#include <string>
#include <string_view>

namespace tarvek::agent::boot {

inline constexpr std::string_view kAgentVersion = "2.13.2.20260204";
inline constexpr std::string_view kAgentBuildNo = "34da534";

std::string AgentVersion();
std::string AgentBuildNo();

}  // namespace tarvek::agent::boot
