// The lumacord program's main flow, separate from main() so tests can reach the pieces.
#pragma once

namespace lumacord::frontend {

int runApp(int argc, char** argv);

}  // namespace lumacord::frontend
