#pragma once
// The subcommands of dashctl. Each takes the arguments after its name and returns the exit
// status, having written its output (or one line of error on stderr).

#include <span>

namespace dashctl {

int Keygen(std::span<char* const> args);
int Wrap(std::span<char* const> args);
int Seal(std::span<char* const> args);
int Token(std::span<char* const> args);
int Tree(std::span<char* const> args);
int Agent(std::span<char* const> args);

}  // namespace dashctl
