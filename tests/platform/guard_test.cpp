// The fault guard: real processor faults inside RunGuarded come back as "faulted", again and again and on
// several threads at once; faults outside a guard still reach the handler the process had before.
#include "platform/guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/portable/hooks.h"

namespace mora {
namespace {

// The bodies fault on purpose: the sanitizers must let the faults happen rather than report them first, and
// the accesses that fault never take place, so threads that share their addresses do not race.
#define MORA_FAULTS_ON_PURPOSE __attribute__((no_sanitize("undefined", "thread"), noinline))

// Where each kind of fault is found, made by the fixture.
struct FaultSites {
  volatile char* noAccess;       // a PROT_NONE page
  volatile const char* pastEnd;  // a mapped page of an empty file
  volatile int* null;            // nullptr, out of the compiler's sight
  volatile int dividend;
  volatile int divisor;   // 0
  volatile int minusOne;  // -1
  volatile int result;
  volatile bool reachedEnd;  // set by a body that went past its fault
};

MORA_FAULTS_ON_PURPOSE void WriteNoAccessPage(void* context) {
  auto* sites = static_cast<FaultSites*>(context);
  sites->noAccess[0] = 1;
  sites->reachedEnd = true;
}

MORA_FAULTS_ON_PURPOSE void ReadNoAccessPage(void* context) {
  auto* sites = static_cast<FaultSites*>(context);
  sites->result = sites->noAccess[100];
  sites->reachedEnd = true;
}

MORA_FAULTS_ON_PURPOSE void WriteThroughNull(void* context) {
  auto* sites = static_cast<FaultSites*>(context);
  *sites->null = 7;
  sites->reachedEnd = true;
}

MORA_FAULTS_ON_PURPOSE void DivideByZero(void* context) {
  auto* sites = static_cast<FaultSites*>(context);
  sites->result = sites->dividend / sites->divisor;
  sites->reachedEnd = true;
}

MORA_FAULTS_ON_PURPOSE void DivideSmallestByMinusOne(void* context) {
  auto* sites = static_cast<FaultSites*>(context);
  sites->dividend = INT_MIN;
  sites->result = sites->dividend / sites->minusOne;  // the quotient does not fit: a divide error
  sites->reachedEnd = true;
}

MORA_FAULTS_ON_PURPOSE void ReadPastEndOfMappedFile(void* context) {
  auto* sites = static_cast<FaultSites*>(context);
  sites->result = sites->pastEnd[0];
  sites->reachedEnd = true;
}

MORA_FAULTS_ON_PURPOSE void ExecuteIllegalInstruction(void* context) {
  auto* sites = static_cast<FaultSites*>(context);
  if (sites->divisor == 0) __builtin_trap();
  sites->reachedEnd = true;
}

void RunToTheEnd(void* context) {
  static_cast<FaultSites*>(context)->reachedEnd = true;
}

void Throw(void*) {
  throw std::runtime_error("escapes the body");
}

struct FaultCase {
  const char* name;
  GuardedBody body;
};
const FaultCase kFaultCases[] = {
    {"write to a no-access page", WriteNoAccessPage},
    {"read from a no-access page", ReadNoAccessPage},
    {"write through null", WriteThroughNull},
    {"integer division by zero", DivideByZero},
    {"division overflow", DivideSmallestByMinusOne},
    {"read past the end of a mapped file", ReadPastEndOfMappedFile},
    {"illegal instruction", ExecuteIllegalInstruction},
};

bool SameCounts(const platform::LiveCounts& a, const platform::LiveCounts& b) {
  return a.heapBlocks == b.heapBlocks && a.heapBytes == b.heapBytes && a.heaps == b.heaps &&
         a.globalBlocks == b.globalBlocks && a.openFiles == b.openFiles && a.gdiObjects == b.gdiObjects &&
         a.deviceContexts == b.deviceContexts;
}

class FaultGuard : public testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    noAccess_ = mmap(nullptr, page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(noAccess_, MAP_FAILED);
    std::string path = testing::TempDir() + "mora_guard_XXXXXX";
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    unlink(path.c_str());
    pastEnd_ = mmap(nullptr, page_, PROT_READ, MAP_SHARED, fd, 0);  // the file is empty: reading raises SIGBUS
    close(fd);
    ASSERT_NE(pastEnd_, MAP_FAILED);
    sites_.noAccess = static_cast<volatile char*>(noAccess_);
    sites_.pastEnd = static_cast<volatile const char*>(pastEnd_);
    sites_.null = nullptr;
    sites_.dividend = 1000;
    sites_.divisor = 0;
    sites_.minusOne = -1;
    sites_.reachedEnd = false;
  }
  void TearDown() override {
    munmap(noAccess_, page_);
    munmap(pastEnd_, page_);
  }

  size_t page_ = 0;
  void* noAccess_ = nullptr;
  void* pastEnd_ = nullptr;
  FaultSites sites_{};
};

TEST_F(FaultGuard, EveryKindOfFaultIsCaughtAThousandTimesInARow) {
  for (const FaultCase& c : kFaultCases) {
    SCOPED_TRACE(c.name);
    platform::LiveCounts before = platform::GetLiveCounts();
    for (int round = 0; round < 1000; ++round) {
      sites_.reachedEnd = false;
      ASSERT_TRUE(RunGuarded(c.body, &sites_)) << "round " << round;
      ASSERT_FALSE(sites_.reachedEnd) << "the body went on past its fault";
    }
    EXPECT_TRUE(SameCounts(platform::GetLiveCounts(), before));
    // After all those faults a body that does not fault runs to its end.
    EXPECT_FALSE(RunGuarded(RunToTheEnd, &sites_));
    EXPECT_TRUE(sites_.reachedEnd);
  }
}

TEST_F(FaultGuard, EscapingExceptionEndsTheBodyAsAFaultDoes) {
  EXPECT_TRUE(RunGuarded(Throw, nullptr));
}

TEST_F(FaultGuard, InnerGuardReturnsToItselfAndTheOuterGoesOn) {
  struct Nested {
    FaultSites* sites;
    bool innerFaulted;
    bool outerFinished;
  } nested{&sites_, false, false};
  bool outerFaulted = RunGuarded(
      [](void* context) {
        auto* n = static_cast<Nested*>(context);
        n->innerFaulted = RunGuarded(WriteNoAccessPage, n->sites);
        n->outerFinished = true;
      },
      &nested);
  EXPECT_FALSE(outerFaulted);
  EXPECT_TRUE(nested.innerFaulted);
  EXPECT_TRUE(nested.outerFinished);
  // And the outer guard is in force again once the inner one is gone.
  EXPECT_TRUE(RunGuarded(DivideByZero, &sites_));
}

TEST_F(FaultGuard, FourThreadsFaultInTheirOwnGuardsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      FaultSites sites = {sites_.noAccess, sites_.pastEnd, nullptr, 1000, 0, -1, 0, false};
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        const FaultCase& fault = kFaultCases[(round + t) % (sizeof kFaultCases / sizeof kFaultCases[0])];
        sites.reachedEnd = false;
        if (!RunGuarded(fault.body, &sites) || sites.reachedEnd) ++wrong;
        sites.reachedEnd = false;
        if (RunGuarded(RunToTheEnd, &sites) || !sites.reachedEnd) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The previous handlers that the death tests install, each ending the child with a code of its own.
void ExitFortyTwo(int) {
  _exit(42);
}
void ExitWithCode(int, siginfo_t* info, void*) {
  _exit(50 + info->si_code);
}

void InstallPlain(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void InstallWithInfo(int signal, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void Nothing(void*) {}

// Each runs in a fresh process, so that the guard's handlers are installed there after the test's own.
using FaultGuardDeathTest = FaultGuard;

TEST_F(FaultGuardDeathTest, FaultOutsideAGuardReachesThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A guard that caught a fault leaves nothing behind that would catch the next one outside it.
  EXPECT_EXIT(
      {
        InstallPlain(SIGSEGV, ExitFortyTwo);
        if (RunGuarded(WriteNoAccessPage, &sites_)) WriteNoAccessPage(&sites_);
      },
      testing::ExitedWithCode(42), "");
  EXPECT_EXIT(
      {
        InstallWithInfo(SIGFPE, ExitWithCode);
        RunGuarded(Nothing, nullptr);
        DivideByZero(&sites_);
      },
      testing::ExitedWithCode(50 + FPE_INTDIV), "");
  EXPECT_EXIT(
      {
        InstallPlain(SIGSEGV, SIG_DFL);
        RunGuarded(Nothing, nullptr);
        WriteNoAccessPage(&sites_);
      },
      testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(FaultGuardDeathTest, OnlyTheGuardedThreadsOwnFaultsAreCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Another thread faults while this one is inside a guard: not this guard's fault.
  EXPECT_EXIT(
      {
        InstallPlain(SIGSEGV, ExitFortyTwo);
        RunGuarded(
            [](void* context) {
              std::thread other(WriteNoAccessPage, context);
              other.join();
            },
            &sites_);
      },
      testing::ExitedWithCode(42), "");
  // A signal sent, not raised by the processor, is no fault either: it gets the handling it had before.
  EXPECT_EXIT(
      {
        InstallPlain(SIGSEGV, ExitFortyTwo);
        RunGuarded([](void*) { raise(SIGSEGV); }, nullptr);
      },
      testing::ExitedWithCode(42), "");
  EXPECT_EXIT(
      {
        InstallPlain(SIGSEGV, SIG_DFL);
        RunGuarded([](void*) { raise(SIGSEGV); }, nullptr);
      },
      testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
}  // namespace mora
