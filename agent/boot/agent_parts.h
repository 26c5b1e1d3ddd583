// The agent's parts as the program runs them: each made here with its options and
// collaborators, owning its component; Start starts it and Stop stops it.
#pragma once

#include "agent/boot/agent.h"
#include "agent/boot/agent_config.h"
#include "agent/config/config.h"

namespace tarvek::agent::boot {

// The print family, the environment facade, the parent watch, the process finder and a shell
// task of its own.
AgentEnv ProcessAgentEnv();
// Every part, made without starting anything, and the sender they send through; `config` gives
// the relay's and the OTLP receiver's options. The parts and the sender read and observe the
// configuration of `configured` and its identity; it outlives them. The topology reports
// `program_path` as the agent's.
AgentParts MakeAgentParts(const config::Config& config, AgentConfig& configured,
                          const std::string& program_path);

}  // namespace tarvek::agent::boot
