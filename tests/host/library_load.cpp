// The filter library as a host that loads and unloads it sees it: loaded with dlopen, used, and closed again,
// possibly beside a second copy of itself. Nothing of the library is linked into this program.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "host/filter_api.h"
#include "platform/portable/hooks.h"

namespace {

// The filter's entry points and the few platform functions a host calls, found in one loaded copy.
struct Filter {
  void* library = nullptr;
  decltype(&GetFilterInfo) getFilterInfo = nullptr;
  decltype(&ImportGR) importGR = nullptr;
  decltype(&MoraCreateReferenceDC) createReferenceDC = nullptr;
  decltype(&DeleteDC) deleteDC = nullptr;
  decltype(&GlobalLock) globalLock = nullptr;
  decltype(&GlobalUnlock) globalUnlock = nullptr;
  decltype(&GlobalFree) globalFree = nullptr;
  decltype(&MoraMetaFileBits) metaFileBits = nullptr;
  decltype(&DeleteMetaFile) deleteMetaFile = nullptr;
};

Filter Load(const char* path, int mode) {
  Filter filter;
  filter.library = dlopen(path, mode);
  EXPECT_NE(filter.library, nullptr) << dlerror();
  if (filter.library == nullptr) return filter;
  auto find = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(filter.library, name));
    EXPECT_NE(slot, nullptr) << name;
  };
  find(filter.getFilterInfo, "GetFilterInfo");
  find(filter.importGR, "ImportGR");
  find(filter.createReferenceDC, "MoraCreateReferenceDC");
  find(filter.deleteDC, "DeleteDC");
  find(filter.globalLock, "GlobalLock");
  find(filter.globalUnlock, "GlobalUnlock");
  find(filter.globalFree, "GlobalFree");
  find(filter.metaFileBits, "MoraMetaFileBits");
  find(filter.deleteMetaFile, "DeleteMetaFile");
  return filter;
}

void Put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// An uncompressed 8-bit grey TIFF ("II") of one strip, written to a new file; returns its path.
std::string WriteGreyTiff(uint32_t width, uint32_t length) {
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  const uint32_t rasterOffset = 8;
  const uint32_t rasterBytes = width * length;
  const Entry entries[] = {{256, 4, width}, {257, 4, length},       {258, 3, 8},      {259, 3, 1},
                           {262, 3, 1},     {273, 4, rasterOffset}, {278, 4, length}, {279, 4, rasterBytes}};
  std::vector<uint8_t> bytes = {'I', 'I', 42, 0};
  Put32(bytes, rasterOffset + rasterBytes);
  for (uint32_t i = 0; i < rasterBytes; ++i) bytes.push_back(uint8_t(i * 7 + i / width));
  Put16(bytes, sizeof entries / sizeof entries[0]);
  for (const Entry& e : entries) {
    Put16(bytes, e.tag);
    Put16(bytes, e.type);
    Put32(bytes, 1);
    if (e.type == 3) {
      Put16(bytes, e.value);
      Put16(bytes, 0);
    } else {
      Put32(bytes, e.value);
    }
  }
  Put32(bytes, 0);
  std::string path = testing::TempDir() + "mora_library_load_XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  return path;
}

// One import as a host makes it; the metafile is the host's, or null when the status is not 0.
uint16_t Import(const Filter& filter, const std::string& path, bool scaleToDevice, HMETAFILE& metafile) {
  HGLOBAL prefs = nullptr;
  EXPECT_EQ(filter.getFilterInfo(0, nullptr, &prefs), 2);
  auto* block = static_cast<mora::FilterPrefs*>(filter.globalLock(prefs));
  EXPECT_NE(block, nullptr) << "the block GetFilterInfo made cannot be locked";
  if (block != nullptr) {
    block->prefFlags = scaleToDevice ? mora::PrefScaleToDevice : 0;
    block->zoomNumerator = block->zoomDenominator = 1;
    filter.globalUnlock(prefs);
  }
  mora::HostFileSpec fileSpec{};
  std::snprintf(fileSpec.path, sizeof fileSpec.path, "%s", path.c_str());
  mora::HostPictInfo picture{};
  HDC refDC = filter.createReferenceDC(96, 96, 1, 24);
  uint16_t status = filter.importGR(refDC, &fileSpec, &picture, prefs);
  filter.deleteDC(refDC);
  filter.globalFree(prefs);
  metafile = status == 0 ? picture.metafile : nullptr;
  return status;
}

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void HostHandler(int, siginfo_t*, void*) {}

void* HandlerOf(int signal) {
  struct sigaction current = {};
  sigaction(signal, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(current.sa_sigaction)
                                              : reinterpret_cast<void*>(current.sa_handler);
}

bool Mapped(const void* address, size_t bytes) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t first = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  std::vector<unsigned char> residency((bytes + page - 1) / page + 1);
  return mincore(reinterpret_cast<void*>(first), bytes, residency.data()) == 0;
}

TEST(LibraryUnload, TheHostsFaultHandlersComeBack) {
  struct sigaction host = {};
  host.sa_sigaction = HostHandler;
  host.sa_flags = SA_SIGINFO;
  sigemptyset(&host.sa_mask);
  struct sigaction saved[4];
  for (int i = 0; i < 4; ++i) ASSERT_EQ(sigaction(kFaultSignals[i], &host, &saved[i]), 0);

  Filter filter = Load(MORA_FILTER_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(filter.library, nullptr);
  std::string path = WriteGreyTiff(16, 8);
  HMETAFILE metafile = nullptr;
  ASSERT_EQ(Import(filter, path, false, metafile), 0);  // an import runs under the guard, which installs its handlers
  filter.deleteMetaFile(metafile);
  EXPECT_NE(HandlerOf(SIGSEGV), reinterpret_cast<void*>(HostHandler)) << "the guard's handler is in place";
  ASSERT_EQ(dlclose(filter.library), 0);
  EXPECT_EQ(dlopen(MORA_FILTER_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
  for (int signal : kFaultSignals) {
    EXPECT_EQ(HandlerOf(signal), reinterpret_cast<void*>(HostHandler)) << "signal " << signal;
  }
  for (int i = 0; i < 4; ++i) sigaction(kFaultSignals[i], &saved[i], nullptr);
  unlink(path.c_str());
}

TEST(LibraryUnload, KeptMetafileMappingsAreUnmapped) {
  Filter filter = Load(MORA_FILTER_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(filter.library, nullptr);
  // A picture whose metafile is large enough to be recorded in a mapping, which the recorder keeps once the
  // metafile is deleted.
  std::string path = WriteGreyTiff(3000, 2000);
  HMETAFILE metafile = nullptr;
  ASSERT_EQ(Import(filter, path, false, metafile), 0);
  UINT bytes = 0;
  const BYTE* bits = filter.metaFileBits(metafile, &bytes);
  ASSERT_NE(bits, nullptr);
  ASSERT_GT(bytes, 6000000u);
  filter.deleteMetaFile(metafile);
  ASSERT_TRUE(Mapped(bits, bytes)) << "the deleted metafile's mapping is kept for the next recording";
  ASSERT_EQ(dlclose(filter.library), 0);
  EXPECT_FALSE(Mapped(bits, bytes)) << "unloading gives the kept mapping back";
  EXPECT_EQ(errno, ENOMEM);
  unlink(path.c_str());
}

TEST(LibraryBinding, OwnCallsStayInsideBesideASecondCopyLoadedGlobally) {
  // A second copy of the filter, loaded first and into the global scope, offers every exported name again.
  std::string copy = testing::TempDir() + "mora_second_copy_XXXXXX";
  int fd = mkstemp(copy.data());
  ASSERT_GE(fd, 0);
  FILE* from = std::fopen(MORA_FILTER_PATH, "rb");
  ASSERT_NE(from, nullptr);
  char buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, from)) != 0;) {
    ASSERT_EQ(write(fd, buffer, got), ssize_t(got));
  }
  std::fclose(from);
  close(fd);
  Filter second = Load(copy.c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(second.library, nullptr);

  Filter filter = Load(MORA_FILTER_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(filter.library, nullptr);
  ASSERT_NE(filter.library, second.library);
  std::string path = WriteGreyTiff(40, 30);
  // GetFilterInfo locks the block it made, and the device-scaled mode asks the device for its capabilities:
  // bound to the other copy, those calls would find no such block or device context.
  for (bool scaleToDevice : {false, true}) {
    HMETAFILE metafile = nullptr;
    EXPECT_EQ(Import(filter, path, scaleToDevice, metafile), 0) << (scaleToDevice ? "device-scaled" : "direct");
    if (metafile != nullptr) {
      EXPECT_TRUE(filter.deleteMetaFile(metafile));
    }
  }
  dlclose(filter.library);
  dlclose(second.library);
  unlink(path.c_str());
  unlink(copy.c_str());
}

}  // namespace
