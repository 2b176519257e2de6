// The hint main() adds when CLI11 refuses a command line.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace pelmora::cli {

// A kinder word for the two mistakes people make most: a long option with
// one dash ("-port COM3") and a mistyped command ("ifno"). Empty when
// neither fits.
std::string CommandLineHint(CLI::App& app, int argc, char** argv);

}  // namespace pelmora::cli
