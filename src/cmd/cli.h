// The program entry: matches the first argument to a role, parses the flags
// of the commands that take flags, runs the role and maps its result to an
// exit status (0 success, 1 failure, 2 missing or unknown command).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "install/options.h"

namespace cmd {

// Returned by parseInstallFlags when the hidden "uninstall" flag was given.
extern const common::Error errUninstall;

// The usage text for the given version.
std::string Usage(std::string_view version);

// Parses the install/enroll flags into opts. Complaints go to `out`.
// On errUninstall, *purge holds the "purge" flag.
common::Status parseInstallFlags(const std::string& set, const std::vector<std::string>& args,
                                 install::Options& opts, bool* purge, std::FILE* out = stderr);

// Runs the program with argv (argv[0] is the program name) and returns the
// exit status.
int Main(const std::vector<std::string>& argv);

}  // namespace cmd
