#pragma once
// burnix check DIR: what the service would do with a model folder, read
// without loading the weights: the files present, the model type and family
// (or the factory's error), quantization, end-of-sequence ids, stop strings,
// tool-call format, reasoning markers and whether the chat template renders a
// system + user turn.

#include <cstdio>
#include <filesystem>

namespace burnix {

// Prints the report to `out`; 0 when the folder would load and render, else 1.
int checkModelFolder(const std::filesystem::path& directory, std::FILE* out);

// The command line after "check": one folder. 2 on a usage error.
int runCheck(int argc, char** argv, int first);

}  // namespace burnix
