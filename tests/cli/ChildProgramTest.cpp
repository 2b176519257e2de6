// The line's own programs (reset, board ID, result hook) as the command
// line runs them: whatever they do with their input and output, the
// station lives on.
#include "cli/ChildProgram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace pelmora::cli {
namespace {

// A hook that ends without reading the record it was given: writing the
// rest into its closed pipe must be an error for us, not a signal that
// ends the station with every port's work in it.
TEST(ChildProgram, OneThatReadsNoneOfItsInputDoesNotEndUs) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "exit 3"};
  spec.input.assign(1 << 20, 'x');  // more than a pipe holds
  spec.withInput = true;
  const ChildResult result = RunChild(spec);
  EXPECT_EQ(result.end, ChildResult::End::Exited);
  EXPECT_EQ(result.status, 3);
}

// It is started as from a shell: SIGPIPE at its default and no signal
// blocked, so `producer | head -1` inside a hook ends as it should.
TEST(ChildProgram, ItGetsDefaultSignals) {
  // Whatever the caller ignores or blocks, the program starts clean.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction was {};
  sigaction(SIGPIPE, &ignore, &was);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status"};
  const ChildResult result = RunChild(spec);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &was, nullptr);
  ASSERT_TRUE(result.Succeeded()) << result.output;
  EXPECT_NE(result.output.find("SigBlk:\t0000000000000000"), std::string::npos) << result.output;
  const size_t ignored = result.output.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos) << result.output;
  const unsigned long long mask = std::stoull(result.output.substr(ignored + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << result.output;
}

}  // namespace
}  // namespace pelmora::cli
