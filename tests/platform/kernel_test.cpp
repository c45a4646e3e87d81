// The portable kernel services: files, private heaps, movable global memory, pointer probes and the cursor,
// with the failure injection and the live counters that the filter's tests rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/guard.h"
#include "platform/portable/hooks.h"
#include "platform/win32.h"

namespace mora::platform {
namespace {

// A fresh folder per test, with helpers to put files in it.
class KernelFile : public testing::Test {
 protected:
  void SetUp() override {
    ClearFailures();
    std::string pattern = testing::TempDir() + "mora_kernel_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    openBefore_ = GetLiveCounts().openFiles;
  }
  void TearDown() override {
    ClearFailures();
    for (const std::string& path : made_) unlink(path.c_str());
    rmdir(folder_.c_str());
  }

  std::string PathOf(const char* name) {
    std::string path = folder_ + "/" + name;
    made_.push_back(path);
    return path;
  }
  std::string MakeFile(const char* name, const std::vector<uint8_t>& bytes) {
    std::string path = PathOf(name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
  }
  static HANDLE OpenForReading(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }
  static std::vector<uint8_t> Counting(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
  }

  std::string folder_;
  std::vector<std::string> made_;
  size_t openBefore_ = 0;
};

TEST_F(KernelFile, ReadComesShortOnlyAtTheEndAndMovesThePosition) {
  std::vector<uint8_t> content = Counting(10);
  HANDLE file = OpenForReading(MakeFile("ten", content));
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLiveCounts().openFiles, openBefore_ + 1);

  uint8_t buffer[16];
  DWORD got = 99;
  ASSERT_TRUE(ReadFile(file, buffer, 4, &got, nullptr));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(0, std::memcmp(buffer, content.data(), 4));
  ASSERT_TRUE(ReadFile(file, buffer, 16, &got, nullptr));  // short at the end: still a success
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(0, std::memcmp(buffer, content.data() + 4, 6));
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 10u);
  ASSERT_TRUE(ReadFile(file, buffer, 16, &got, nullptr));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(KernelFile, SeekReturnsTheNewPositionAndNeverReachesTwoGigabytes) {
  std::vector<uint8_t> content = Counting(200);
  HANDLE file = OpenForReading(MakeFile("two_hundred", content));
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Each step starts where the last one left the pointer; a refused seek leaves it there.
  struct Step {
    DWORD method;
    LONG distance;
    DWORD result;
    DWORD positionAfter;
  };
  const Step kSteps[] = {
      {FILE_BEGIN, 50, 50, 50},
      {FILE_CURRENT, 0, 50, 50},
      {FILE_CURRENT, 25, 75, 75},
      {FILE_CURRENT, -75, 0, 0},
      {FILE_CURRENT, -1, INVALID_SET_FILE_POINTER, 0},
      {FILE_END, -20, 180, 180},
      {FILE_END, 0, 200, 200},
      {FILE_BEGIN, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},  // past the end of the file is allowed
      {FILE_CURRENT, 1, INVALID_SET_FILE_POINTER, 0x7FFFFFFF},
      {FILE_CURRENT, INT32_MIN, INVALID_SET_FILE_POINTER, 0x7FFFFFFF},
      {FILE_BEGIN, -1, INVALID_SET_FILE_POINTER, 0x7FFFFFFF},
      {FILE_END, 0x7FFFFFFF - 199, INVALID_SET_FILE_POINTER, 0x7FFFFFFF},
      {FILE_END, 0x7FFFFFFF - 200, 0x7FFFFFFF, 0x7FFFFFFF},
      {FILE_BEGIN, 10, 10, 10},
      {7, 0, INVALID_SET_FILE_POINTER, 10},  // no such method
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(testing::Message() << "method " << step.method << " distance " << step.distance);
    EXPECT_EQ(SetFilePointer(file, step.distance, nullptr, step.method), step.result);
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), step.positionAfter);
  }
  // The position that the seeks report is the one that reads start from.
  uint8_t byte = 0;
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(file, &byte, 1, &got, nullptr));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(byte, content[10]);

  // With a high part the seek is 64-bit, and the high part of the result comes back through it.
  LONG high = 1;
  EXPECT_EQ(SetFilePointer(file, 5, &high, FILE_BEGIN), 5u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(KernelFile, ReadAcrossTwoGigabytesDeliversUpToTheEnd) {
  constexpr off_t kHalfRange = off_t{1} << 31;
  std::string path = PathOf("sparse");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const uint8_t tail[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  bool sparse = ftruncate(fd, kHalfRange + 8) == 0 && pwrite(fd, tail, 12, kHalfRange - 4) == 12;
  close(fd);
  if (!sparse) GTEST_SKIP() << "this file system makes no sparse file of 2 GiB";

  HANDLE file = OpenForReading(path);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_EQ(SetFilePointer(file, 0x7FFFFFFC, nullptr, FILE_BEGIN), 0x7FFFFFFCu);
  uint8_t buffer[32] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(got, 12u);
  EXPECT_EQ(0, std::memcmp(buffer, tail, 12));
  // The pointer now lies past what a 32-bit answer can report.
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(SetFilePointer(file, -12, nullptr, FILE_CURRENT), 0x7FFFFFFCu);
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(KernelFile, OpenFailsForWhatIsNoReadableFile) {
  std::string folder = folder_;
  std::string missing = folder_ + "/missing.tif";
  struct Case {
    const char* name;
    const char* path;
    DWORD access;
    DWORD creation;
  };
  const Case kCases[] = {
      {"missing file", missing.c_str(), GENERIC_READ, OPEN_EXISTING},
      {"directory", folder.c_str(), GENERIC_READ, OPEN_EXISTING},
      {"no name", nullptr, GENERIC_READ, OPEN_EXISTING},
      {"empty name", "", GENERIC_READ, OPEN_EXISTING},
      {"creating without write access", missing.c_str(), GENERIC_READ, CREATE_ALWAYS},
      {"no access", folder.c_str(), 0, OPEN_EXISTING},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CreateFileA(c.path, c.access, FILE_SHARE_READ, nullptr, c.creation, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE)
        << c.name;
  }
  EXPECT_EQ(GetLiveCounts().openFiles, openBefore_);
  EXPECT_NE(access(missing.c_str(), F_OK), 0) << "a failed open must not create the file";
}

TEST_F(KernelFile, FifoOpensWithoutAWriterAndReadsWhatIsThere) {
  std::string path = PathOf("pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  HANDLE file = OpenForReading(path);  // a blocking open would wait here for a writer, for ever
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  uint8_t bytes[8] = {};
  DWORD read = 99;
  EXPECT_TRUE(ReadFile(file, bytes, sizeof bytes, &read, nullptr));
  EXPECT_EQ(read, 0u) << "no writer: the end at once";
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER) << "a FIFO cannot seek";

  // A writer that came and went: what it wrote is read, then the end.
  int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "abc", 3), 3);
  close(writer);
  EXPECT_TRUE(ReadFile(file, bytes, sizeof bytes, &read, nullptr));
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
  EXPECT_TRUE(CloseHandle(file));

  // Opened for writing with no reader the open fails at once instead of waiting for one.
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
}

TEST_F(KernelFile, InjectedOpenFailureLooksLikeARealOne) {
  std::string path = MakeFile("small", Counting(3));
  FailNth(FailPoint::CreateFile, 2);
  HANDLE first = OpenForReading(path);
  HANDLE second = OpenForReading(path);
  HANDLE third = OpenForReading(path);
  EXPECT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_NE(third, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CallCount(FailPoint::CreateFile), 3u);
  EXPECT_EQ(GetLiveCounts().openFiles, openBefore_ + 2);
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_TRUE(CloseHandle(third));
}

TEST_F(KernelFile, HandlesThatNameNoOpenFileAreRefused) {
  HANDLE file = OpenForReading(MakeFile("closed", Counting(4)));
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(file));
  int notAFile = 0;
  const HANDLE kBadHandles[] = {file, &notAFile, nullptr, INVALID_HANDLE_VALUE};
  for (HANDLE bad : kBadHandles) {
    uint8_t buffer[4];
    DWORD got = 99;
    EXPECT_FALSE(ReadFile(bad, buffer, 4, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(WriteFile(bad, buffer, 4, &got, nullptr));
    EXPECT_EQ(SetFilePointer(bad, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_FALSE(CloseHandle(bad));
  }
}

TEST_F(KernelFile, WrittenFileReadsBackAndCreateAlwaysTruncates) {
  std::string path = MakeFile("written", Counting(100));
  HANDLE out = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  const char text[] = "metafile bytes";
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(out, text, sizeof text, &put, nullptr));
  EXPECT_EQ(put, sizeof text);
  EXPECT_TRUE(CloseHandle(out));

  HANDLE in = OpenForReading(path);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  EXPECT_EQ(SetFilePointer(in, 0, nullptr, FILE_END), sizeof text);  // the old 100 bytes are gone
  EXPECT_EQ(SetFilePointer(in, 0, nullptr, FILE_BEGIN), 0u);
  char back[64] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(in, back, sizeof back, &got, nullptr));
  EXPECT_EQ(got, sizeof text);
  EXPECT_STREQ(back, text);
  EXPECT_TRUE(CloseHandle(in));
}

TEST_F(KernelFile, ReadGathersPiecesThatArriveSeparately) {
  // A pipe hands over what has been written so far: the read must wait for the rest, not stop short.
  std::string path = PathOf("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The open does not wait for a writer, so the read starts only once the writer has the FIFO open.
  HANDLE file = OpenForReading(path);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::atomic<bool> writerOpen{false};
  std::thread writer([&path, &writerOpen] {
    int fd = open(path.c_str(), O_WRONLY);
    writerOpen = true;
    if (fd < 0) return;
    for (const char* piece : {"abcd", "efgh", "ijkl"}) {
      EXPECT_EQ(write(fd, piece, 4), 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
  });
  while (!writerOpen) std::this_thread::yield();
  char buffer[16] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(file, buffer, 12, &got, nullptr));
  EXPECT_EQ(got, 12u);
  EXPECT_STREQ(buffer, "abcdefghijkl");
  EXPECT_TRUE(ReadFile(file, buffer, 12, &got, nullptr));  // the writer is gone: the end
  EXPECT_EQ(got, 0u);
  writer.join();
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(KernelFile, HandlesOpenedAndClosedOnSeveralThreadsAtOnceStayApart) {
  std::vector<uint8_t> content = Counting(256);
  std::string path = MakeFile("shared", content);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        HANDLE file = OpenForReading(path);
        if (file == INVALID_HANDLE_VALUE) {
          ++wrong;
          continue;
        }
        LONG at = (round * 13 + t * 61) % 250;
        uint8_t bytes[4] = {};
        DWORD got = 0;
        if (SetFilePointer(file, at, nullptr, FILE_BEGIN) != static_cast<DWORD>(at) ||
            !ReadFile(file, bytes, 4, &got, nullptr) || got != 4 || std::memcmp(bytes, &content[at], 4) != 0) {
          ++wrong;
        }
        if (!CloseHandle(file)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A heap of its own per test, so that the counts seen are this test's alone.
class KernelHeap : public testing::Test {
 protected:
  void SetUp() override {
    ClearFailures();
    before_ = GetLiveCounts();
    heap_ = HeapCreate(0, 1, 0);
    ASSERT_NE(heap_, nullptr);
  }
  void TearDown() override {
    ClearFailures();
    if (heap_ != nullptr) {
      EXPECT_TRUE(HeapDestroy(heap_));
    }
  }
  HANDLE heap_ = nullptr;
  LiveCounts before_{};
};

TEST_F(KernelHeap, BlocksAreAlignedAndZeroFilledWhenAsked) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{17}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    // Leave a dirty block of the same size behind first, so that a reused block would show its old bytes.
    void* dirty = HeapAlloc(heap_, 0, size);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, size);
    ASSERT_TRUE(HeapFree(heap_, 0, dirty));

    auto* block = static_cast<uint8_t*>(HeapAlloc(heap_, HEAP_ZERO_MEMORY, size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << "at " << i;
    EXPECT_TRUE(HeapFree(heap_, 0, block));
  }
}

TEST_F(KernelHeap, ReAllocKeepsContentsAndAFailureKeepsTheOldBlock) {
  auto* block = static_cast<uint8_t*>(HeapAlloc(heap_, 0, 100));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 100; ++i) block[i] = static_cast<uint8_t>(i);

  auto* grown = static_cast<uint8_t*>(HeapReAlloc(heap_, HEAP_ZERO_MEMORY, block, 5000));
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(grown[i], i);
  for (int i = 100; i < 5000; ++i) ASSERT_EQ(grown[i], 0) << "the growth is zero-filled when asked";
  EXPECT_EQ(HeapLiveBytes(heap_), 5000u);

  auto* shrunk = static_cast<uint8_t*>(HeapReAlloc(heap_, 0, grown, 10));
  ASSERT_NE(shrunk, nullptr);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(shrunk[i], i);

  // Refused for want of room, and refused by injection: the block stays, unchanged and still counted.
  EXPECT_EQ(HeapReAlloc(heap_, 0, shrunk, size_t{1} << 41), nullptr);
  FailNth(FailPoint::HeapAlloc, 1);
  EXPECT_EQ(HeapReAlloc(heap_, 0, shrunk, 20), nullptr);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(shrunk[i], i);
  EXPECT_EQ(HeapLiveBlocks(heap_), 1u);
  EXPECT_EQ(HeapLiveBytes(heap_), 10u);
  EXPECT_EQ(HeapReAlloc(heap_, 0, nullptr, 20), nullptr);
  EXPECT_TRUE(HeapFree(heap_, 0, shrunk));
}

TEST_F(KernelHeap, CountsFollowEveryBlockAndDestroyFreesTheRest) {
  void* a = HeapAlloc(heap_, 0, 10);
  void* b = HeapAlloc(heap_, 0, 20);
  void* c = HeapAlloc(heap_, 0, 30);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(HeapLiveBlocks(heap_), 3u);
  EXPECT_EQ(HeapLiveBytes(heap_), 60u);
  EXPECT_EQ(GetLiveCounts().heapBlocks, before_.heapBlocks + 3);
  EXPECT_EQ(GetLiveCounts().heapBytes, before_.heapBytes + 60);
  EXPECT_EQ(GetLiveCounts().heaps, before_.heaps + 1);

  EXPECT_TRUE(HeapFree(heap_, 0, b));
  ASSERT_NE(c = HeapReAlloc(heap_, 0, c, 100), nullptr);
  EXPECT_EQ(HeapLiveBlocks(heap_), 2u);
  EXPECT_EQ(HeapLiveBytes(heap_), 110u);
  EXPECT_TRUE(HeapFree(heap_, 0, nullptr));  // freeing nothing is allowed

  // a and c are still in the heap: destroying it gives them back (the leak checker would see them otherwise).
  EXPECT_TRUE(HeapDestroy(heap_));
  EXPECT_EQ(GetLiveCounts().heapBlocks, before_.heapBlocks);
  EXPECT_EQ(GetLiveCounts().heapBytes, before_.heapBytes);
  EXPECT_EQ(GetLiveCounts().heaps, before_.heaps);
  // The handle of a destroyed heap is refused, not used.
  EXPECT_EQ(HeapAlloc(heap_, 0, 8), nullptr);
  EXPECT_EQ(HeapLiveBlocks(heap_), 0u);
  EXPECT_FALSE(HeapDestroy(heap_));
  heap_ = nullptr;
}

TEST_F(KernelHeap, NthAllocationFailsOnceAndIsCounted) {
  FailNth(FailPoint::HeapAlloc, 3);
  std::vector<void*> got;
  for (int i = 0; i < 5; ++i) got.push_back(HeapAlloc(heap_, 0, 8));
  EXPECT_NE(got[0], nullptr);
  EXPECT_NE(got[1], nullptr);
  EXPECT_EQ(got[2], nullptr);
  EXPECT_NE(got[3], nullptr);
  EXPECT_NE(got[4], nullptr);
  EXPECT_EQ(CallCount(FailPoint::HeapAlloc), 5u);
  EXPECT_EQ(HeapLiveBlocks(heap_), 4u);
  for (void* block : got) EXPECT_TRUE(HeapFree(heap_, 0, block));
  ClearFailures();
  EXPECT_EQ(CallCount(FailPoint::HeapAlloc), 0u);
}

TEST_F(KernelHeap, MaximumSizeBoundsTheLiveBytes) {
  HANDLE fixed = HeapCreate(0, 0, 100);
  ASSERT_NE(fixed, nullptr);
  void* a = HeapAlloc(fixed, 0, 60);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(HeapAlloc(fixed, 0, 41), nullptr);
  void* b = HeapAlloc(fixed, 0, 40);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(HeapReAlloc(fixed, 0, a, 61), nullptr);
  EXPECT_NE(a = HeapReAlloc(fixed, 0, a, 20), nullptr);
  EXPECT_TRUE(HeapDestroy(fixed));
}

TEST_F(KernelHeap, EightThreadsShareOneHeapWithoutLoss) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::atomic<int> corrupted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &corrupted] {
      std::vector<uint8_t*> kept;
      for (int round = 0; round < kRounds; ++round) {
        size_t size = 1 + static_cast<size_t>((round * 37 + t * 11) % 700);
        auto* block = static_cast<uint8_t*>(HeapAlloc(heap_, 0, size));
        if (block == nullptr) {
          ++corrupted;
          continue;
        }
        std::memset(block, t + 1, size);
        block = static_cast<uint8_t*>(HeapReAlloc(heap_, 0, block, size * 2));
        if (block == nullptr) {
          ++corrupted;
          continue;
        }
        for (size_t i = 0; i < size; ++i) {
          if (block[i] != t + 1) {
            ++corrupted;
            break;
          }
        }
        std::memset(block, t + 1, size * 2);
        kept.push_back(block);
        // Free in bursts, so that blocks of several threads are live together.
        if (kept.size() == 16) {
          for (uint8_t* old : kept) {
            if (old[0] != t + 1) ++corrupted;
            HeapFree(heap_, 0, old);
          }
          kept.clear();
        }
      }
      for (uint8_t* old : kept) HeapFree(heap_, 0, old);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(corrupted.load(), 0);
  EXPECT_EQ(HeapLiveBlocks(heap_), 0u);
  EXPECT_EQ(HeapLiveBytes(heap_), 0u);
}

// A wild block address handed to the heap, as a fault inside an import could hand it.
struct WildHeapCall {
  HANDLE heap;
  void* block;
  bool reAlloc;
};
__attribute__((noinline)) void CallWithWildBlock(void* context) {
  auto* call = static_cast<WildHeapCall*>(context);
  if (call->reAlloc) {
    HeapReAlloc(call->heap, 0, call->block, 64);
  } else {
    HeapFree(call->heap, 0, call->block);
  }
}

TEST_F(KernelHeap, FaultOnAWildBlockLeavesTheHeapUsable) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* region = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  for (bool reAlloc : {false, true}) {
    WildHeapCall call{heap_, static_cast<char*>(region) + 256, reAlloc};
    EXPECT_TRUE(RunGuarded(CallWithWildBlock, &call)) << (reAlloc ? "HeapReAlloc" : "HeapFree");
    // The clean-up that follows a caught fault uses the same heap: it must not find the heap's lock taken.
    auto later = std::async(std::launch::async, [this] {
      void* block = HeapAlloc(heap_, 0, 16);
      return block != nullptr && HeapFree(heap_, 0, block);
    });
    if (later.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the heap's lock is still held after the fault";
      std::_Exit(1);
    }
    EXPECT_TRUE(later.get());
  }
  munmap(region, page);
}

using KernelHeapDeathTest = KernelHeap;

TEST_F(KernelHeapDeathTest, MisusedBlocksEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HANDLE other = HeapCreate(0, 1, 0);
  ASSERT_NE(other, nullptr);
  void* block = HeapAlloc(heap_, 0, 32);
  ASSERT_NE(block, nullptr);
  EXPECT_DEATH(HeapFree(other, 0, block), "another heap");
  EXPECT_DEATH(
      {
        HeapFree(heap_, 0, block);
        HeapFree(heap_, 0, block);
      },
      "freed twice|not a live heap block|use-after-free");
  EXPECT_TRUE(HeapFree(heap_, 0, block));
  EXPECT_TRUE(HeapDestroy(other));
}

TEST(KernelGlobalMemory, MovableBlockIsKnownByItsHandle) {
  ClearFailures();
  size_t before = GetLiveCounts().globalBlocks;
  HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 20);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(GetLiveCounts().globalBlocks, before + 1);

  auto* bytes = static_cast<uint8_t*>(GlobalLock(handle));
  ASSERT_NE(bytes, nullptr);
  EXPECT_NE(static_cast<void*>(bytes), handle) << "the handle is not the address";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(bytes[i], 0);
  std::memcpy(bytes, "DBS0", 4);
  EXPECT_EQ(GlobalLock(handle), bytes);  // locked twice
  EXPECT_TRUE(GlobalUnlock(handle));     // still locked once
  EXPECT_FALSE(GlobalUnlock(handle));    // now unlocked
  EXPECT_FALSE(GlobalUnlock(handle));    // was not locked
  auto* again = static_cast<uint8_t*>(GlobalLock(handle));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(0, std::memcmp(again, "DBS0", 4));
  GlobalUnlock(handle);

  EXPECT_EQ(GlobalFree(handle), nullptr);
  EXPECT_EQ(GetLiveCounts().globalBlocks, before);
  // A freed handle is refused; freeing it again hands it back as not freed.
  EXPECT_EQ(GlobalLock(handle), nullptr);
  EXPECT_FALSE(GlobalUnlock(handle));
  EXPECT_EQ(GlobalFree(handle), handle);
  EXPECT_EQ(GlobalAlloc(0, 20), nullptr) << "fixed blocks are not provided";
}

TEST(KernelGlobalMemory, InjectedFailuresLookLikeRealOnes) {
  ClearFailures();
  size_t before = GetLiveCounts().globalBlocks;
  FailNth(FailPoint::GlobalAlloc, 1);
  EXPECT_EQ(GlobalAlloc(GHND, 20), nullptr);
  EXPECT_EQ(GetLiveCounts().globalBlocks, before);

  HGLOBAL handle = GlobalAlloc(GHND, 20);
  ASSERT_NE(handle, nullptr);
  FailNth(FailPoint::GlobalLock, 2);
  EXPECT_NE(GlobalLock(handle), nullptr);
  EXPECT_EQ(GlobalLock(handle), nullptr);
  EXPECT_EQ(CallCount(FailPoint::GlobalLock), 2u);
  EXPECT_EQ(CallCount(FailPoint::GlobalAlloc), 2u);
  EXPECT_FALSE(GlobalUnlock(handle));  // the failed lock took no lock
  EXPECT_EQ(GlobalFree(handle), nullptr);
  EXPECT_EQ(GetLiveCounts().globalBlocks, before);
  ClearFailures();
}

// The ways the probes can learn about a page, from the kernel's copy and futex calls down to the mappings'
// permissions alone, as where a sandbox forbids the calls.
struct ProbeMode {
  const char* name;
  bool copies;
  bool futexes;
  bool mappingQueries;
  void Apply() const {
    UseProbeCalls(copies, futexes);
    UseMappingQueries(mappingQueries);
  }
  // The mappings alone are known only through /proc, which a sandbox may not have.
  bool Possible() const { return copies || futexes || access("/proc/self/maps", R_OK) == 0; }
};
constexpr ProbeMode kProbeModes[] = {
    {"copies and futex words", true, true, true},
    {"futex words alone", false, true, true},
    {"mapping queries", false, false, true},
    {"mapping lines", false, false, false},
};

// Pages with every protection side by side: read-write, read-only, no access, and one not mapped at all.
class KernelProbe : public testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* region = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    base_ = static_cast<char*>(region);
    std::memset(base_, 'a', 2 * page_);
    ASSERT_EQ(mprotect(ReadOnly(), page_, PROT_READ), 0);
    ASSERT_EQ(mprotect(NoAccess(), page_, PROT_NONE), 0);
    ASSERT_EQ(munmap(Unmapped(), page_), 0);
  }
  void TearDown() override { munmap(base_, 3 * page_); }

  char* ReadWrite() const { return base_; }
  char* ReadOnly() const { return base_ + page_; }
  char* NoAccess() const { return base_ + 2 * page_; }
  char* Unmapped() const { return base_ + 3 * page_; }

  size_t page_ = 0;
  char* base_ = nullptr;
};

TEST_F(KernelProbe, RangesAreJudgedByTheirPages) {
  char onStack[64] = {};
  std::vector<char> onHeap(100000);
  struct Case {
    const char* name;
    void* address;
    UINT_PTR bytes;
    bool badRead;
    bool badWrite;
  };
  const Case kCases[] = {
      {"null", nullptr, 4, true, true},
      {"null, no bytes", nullptr, 0, false, false},
      {"no access, no bytes", NoAccess(), 0, false, false},
      {"stack buffer", onStack, sizeof onStack, false, false},
      {"heap buffer", onHeap.data(), onHeap.size(), false, false},
      {"read-write page", ReadWrite(), page_, false, false},
      {"read-write into read-only", ReadOnly() - 8, 16, false, true},
      {"read-only page", ReadOnly(), page_, false, true},
      {"last read-only byte", NoAccess() - 1, 1, false, true},
      {"read-only into no access", NoAccess() - 1, 2, true, true},
      {"no-access page", NoAccess(), 1, true, true},
      {"all three", ReadWrite(), 3 * page_, true, true},
      {"unmapped page", Unmapped(), 16, true, true},
      {"wrapping past the top", reinterpret_cast<void*>(UINTPTR_MAX - 15), 64, true, true},
      {"far too long", onStack, UINT_PTR{1} << 46, true, true},
  };
  for (const ProbeMode& mode : kProbeModes) {
    if (!mode.Possible()) continue;
    SCOPED_TRACE(mode.name);
    mode.Apply();
    for (const Case& c : kCases) {
      EXPECT_EQ(IsBadReadPtr(c.address, c.bytes) != 0, c.badRead) << c.name;
      EXPECT_EQ(IsBadWritePtr(c.address, c.bytes) != 0, c.badWrite) << c.name;
    }
  }
  kProbeModes[0].Apply();
}

TEST_F(KernelProbe, ProbesNeedNoDescriptor) {
  // At the descriptor limit nothing can be opened, /proc/self/maps included: the probes must still judge.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> taken;
  for (int fd = dup(0); fd >= 0; fd = dup(0)) {
    taken.push_back(fd);
    if (taken.size() == 1) {
      rlimit lowered = saved;
      lowered.rlim_cur = static_cast<rlim_t>(fd + 8);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
  }
  ASSERT_EQ(errno, EMFILE);
  bool badRead[3], badWrite[3];
  for (int i = 0; i < 3; ++i) {
    char* pages[] = {ReadWrite(), ReadOnly(), NoAccess()};
    badRead[i] = IsBadReadPtr(pages[i], 8) != 0;
    badWrite[i] = IsBadWritePtr(pages[i], 8) != 0;
  }
  bool badString = IsBadStringPtrA(ReadWrite(), 16) != 0;
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(badRead[0]);
  EXPECT_FALSE(badWrite[0]) << "a writable page must not be refused for want of a descriptor";
  EXPECT_FALSE(badRead[1]);
  EXPECT_TRUE(badWrite[1]);
  EXPECT_TRUE(badRead[2]);
  EXPECT_TRUE(badWrite[2]);
  EXPECT_FALSE(badString);
}

TEST_F(KernelProbe, WriteProbeChangesNoValueThatOtherThreadsWrite) {
  // Another thread keeps counting in the word the probe adds 0 to: no count may be lost.
  auto* counter = reinterpret_cast<std::atomic<uint32_t>*>(ReadWrite());
  counter->store(0);
  constexpr uint32_t kCounts = 200000;
  std::thread counting([counter] {
    for (uint32_t i = 0; i < kCounts; ++i) counter->fetch_add(1, std::memory_order_relaxed);
  });
  for (int i = 0; i < 20000; ++i) EXPECT_FALSE(IsBadWritePtr(ReadWrite(), 4));
  counting.join();
  EXPECT_EQ(counter->load(), kCounts);
}

TEST_F(KernelProbe, StringsAreReadableUpToTheirTerminatorOrLimit) {
  // The read-only page holds only 'a's; terminators are put into the read-write page before it.
  std::memcpy(ReadWrite(), "short", 6);
  ReadWrite()[page_ - 1] = '\0';
  const char* crossing = ReadWrite() + page_ - 10;
  std::memset(const_cast<char*>(crossing), 'b', 9);  // ends at the last read-write byte
  struct Case {
    const char* name;
    const char* string;
    UINT_PTR maxChars;
    bool bad;
  };
  const Case kCases[] = {
      {"null", nullptr, 260, true},
      {"null, no characters", nullptr, 0, true},
      {"short string", ReadWrite(), 260, false},
      {"limit before the terminator", ReadWrite(), 3, false},
      {"terminator in the last byte of its page", crossing, 260, false},
      {"runs into a no-access page", NoAccess() - 5, 260, true},
      {"stops at the limit before that page", NoAccess() - 5, 5, false},
      {"reaches that page at the limit", NoAccess() - 5, 6, true},
      {"starts in a no-access page", NoAccess(), 260, true},
      {"starts in an unmapped page", Unmapped(), 260, true},
      {"no characters at a bad address", NoAccess(), 0, false},
      {"a whole read-only page, no terminator", ReadOnly(), page_, false},
  };
  for (const ProbeMode& mode : kProbeModes) {
    if (!mode.Possible()) continue;
    SCOPED_TRACE(mode.name);
    mode.Apply();
    for (const Case& c : kCases) EXPECT_EQ(IsBadStringPtrA(c.string, c.maxChars) != 0, c.bad) << c.name;
  }
  kProbeModes[0].Apply();

  // A terminator in the last byte before the no-access page ends the string there: nothing after it is read.
  ASSERT_EQ(mprotect(ReadOnly(), page_, PROT_READ | PROT_WRITE), 0);
  ReadOnly()[page_ - 1] = '\0';
  ASSERT_EQ(mprotect(ReadOnly(), page_, PROT_READ), 0);
  EXPECT_FALSE(IsBadStringPtrA(NoAccess() - 5, 260));
  ReadWrite()[page_ - 1] = 'c';
  EXPECT_FALSE(IsBadStringPtrA(ReadOnly() - 3, 2 * page_)) << "from the read-write page on into the read-only one";
}

TEST(KernelCursor, WaitCursorComesAndGoes) {
  HCURSOR wait = LoadCursorA(nullptr, IDC_WAIT);
  HCURSOR arrow = LoadCursorA(nullptr, IDC_ARROW);
  ASSERT_NE(wait, nullptr);
  ASSERT_NE(arrow, nullptr);
  EXPECT_NE(wait, arrow);
  EXPECT_EQ(LoadCursorA(nullptr, IDC_WAIT), wait);
  EXPECT_EQ(LoadCursorA(nullptr, MAKEINTRESOURCEA(1)), nullptr);
  EXPECT_EQ(LoadCursorA(nullptr, "wait"), nullptr);

  HCURSOR before = CurrentCursor();
  EXPECT_EQ(before, nullptr) << "no cursor is current until one is set";
  EXPECT_EQ(SetCursor(wait), before);
  EXPECT_EQ(CurrentCursor(), wait);
  EXPECT_EQ(SetCursor(arrow), wait);
  EXPECT_EQ(SetCursor(before), arrow);
  EXPECT_EQ(CurrentCursor(), before);

  int shown = CursorShowCount();
  EXPECT_EQ(ShowCursor(TRUE), shown + 1);
  EXPECT_EQ(ShowCursor(TRUE), shown + 2);
  EXPECT_EQ(ShowCursor(FALSE), shown + 1);
  EXPECT_EQ(ShowCursor(FALSE), shown);
  EXPECT_EQ(CursorShowCount(), shown);
}

}  // namespace
}  // namespace mora::platform
