/*
 * Builds one hint after CLI11 refuses a command line. A first pass looks for a single-dash word
 * whose name, up to any '=', is a long option of the program or its commands, and suggests two
 * dashes. Otherwise the first word that is neither an option nor the value of one of the program's
 * value options is compared with the command names. An exact command gives no hint, and a close or
 * prefix match is suggested.
 */
#include "cli/CommandLineHint.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace pelmora::cli {
namespace {

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // Swapping two neighbours costs one edit, so "ifno" is 1 from "info", not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string CommandLineHint(CLI::App& app, int argc, char** argv) {
  const auto known = [&](const std::string& name) {
    for (CLI::App* command : app.get_subcommands({}))
      for (const CLI::Option* option : command->get_options())
        for (const std::string& n : option->get_lnames())
          if (n == name) return true;
    for (const CLI::Option* option : app.get_options())
      for (const std::string& n : option->get_lnames())
        if (n == name) return true;
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Needs more than two characters, so short options such as "-p" are never hinted.
    if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
      // For "-port=COM3", '=' is at 5, so the word is substr(1, 4), giving "port".
      const std::string word = arg.substr(1, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 1);
      if (known(word)) return "unknown option " + arg + ": long options take two dashes, --" + arg.substr(1);
    }
  }
  std::vector<std::string> commands;
  for (CLI::App* command : app.get_subcommands({})) commands.push_back(command->get_name());
  bool valueNext = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (valueNext) {
      valueNext = false;
      continue;
    }
    if (arg.rfind("-", 0) == 0) {
      // The program's options that take a value: the next word is no command.
      for (const CLI::Option* option : app.get_options())
        if (option->get_type_size() != 0 && option->check_name(arg)) valueNext = true;
      continue;
    }
    if (std::find(commands.begin(), commands.end(), arg) != commands.end()) return {};
    std::string best;
    // Starting at 3 means only commands within two edits are suggested by distance.
    std::size_t bestDistance = 3;
    for (const std::string& command : commands) {
      const std::size_t distance = EditDistance(arg, command);
      // A command that begins with the word, at least two characters long, is taken when nothing
      // has matched yet. For example "up" picks "upload" although its distance is 4, and
      // bestDistance stays 3.
      if (distance < bestDistance || (command.rfind(arg, 0) == 0 && arg.size() >= 2 && best.empty())) {
        bestDistance = std::min(distance, bestDistance);
        best = command;
      }
    }
    // Only the first such word is judged; the loop never reaches later ones.
    return "unknown command '" + arg + "'" + (best.empty() ? "" : ": did you mean '" + best + "'?");
  }
  return {};
}

}  // namespace pelmora::cli
