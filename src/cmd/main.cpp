// The program's entry: picks the command from the arguments.
#include <string>
#include <vector>

#include "cmd/cli.h"

int main(int argc, char** argv) { return cmd::Main(std::vector<std::string>(argv, argv + argc)); }
