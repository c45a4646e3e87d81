// Fuzz target: the input is a TIFF file handed to ImportGR as a host would, with the last four bytes choosing
// the preferences (the extended import on or off among them) and the reference device, so that both imports,
// both recording modes and every device path are reached. An input whose declared picture is larger than
// kLargestPictureBytes is skipped before the import, so that running out of memory or time is always a finding.
// Every import must end with a status from the table, raise no processor fault (the guard would turn one into
// StatusFault, which the zero divisors also give: the fault observer tells the two apart), hand back a
// well-formed metafile when it succeeds, and give back everything it obtained.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/status.h"
#include "fuzz/fault_observer.h"
#include "fuzz/fuzz_input.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"

namespace {

constexpr size_t kSettingBytes = 4;
constexpr int kDeviceBits[] = {1, 4, 8, 16, 24, 32, 2, 32};
constexpr int kDeviceDpi[] = {96, 72, 300, 600, 1, 0, 120, 203};

// A memory metafile: a 9-word header whose size field counts the whole stream in words, then records of at
// least 3 words each, the last of them META_EOF.
constexpr size_t kHeaderBytes = 18;
constexpr uint32_t kSmallestRecordWords = 3;
constexpr uint16_t kMetaEof = 0x0000;

constexpr uint32_t kUnlikelyFold = 0x9E3779B9u;
volatile unsigned g_unlikelyFolds = 0;

using mora::fuzz::Check;

uint32_t Word16(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8;
}

uint32_t Word32(const uint8_t* at) {
  return Word16(at) | Word16(at + 2) << 16;
}

void CheckMetafile(HMETAFILE metafile) {
  UINT bytes = GetMetaFileBitsEx(metafile, 0, nullptr);
  Check(bytes >= kHeaderBytes + 2 * kSmallestRecordWords, "an accepted import gave an empty metafile");
  std::vector<uint8_t> data(bytes);
  Check(GetMetaFileBitsEx(metafile, bytes, data.data()) == bytes, "the metafile's bytes could not be read back");
  Check(uint64_t{Word32(&data[6])} * 2 == bytes, "the metafile header's size is not the stream's");
  size_t at = kHeaderBytes;
  uint32_t largest = 0;
  for (;;) {
    Check(at + 6 <= bytes, "a record runs past the end of the metafile");
    uint32_t words = Word32(&data[at]);
    Check(words >= kSmallestRecordWords && uint64_t{words} * 2 <= bytes - at, "a record's size is out of range");
    if (words > largest) largest = words;
    uint16_t function = uint16_t(Word16(&data[at + 4]));
    at += size_t{words} * 2;
    if (function == kMetaEof) break;
  }
  Check(at == bytes, "bytes follow META_EOF");
  Check(Word32(&data[12]) == largest, "the header's largest record is not the largest record");

  // Every byte takes part in a branch, so that under valgrind memcheck any byte of the metafile that the filter
  // never set is reported where it is read here.
  uint32_t fold = 0;
  for (uint8_t b : data) fold = fold * 31 + b;
  if (fold == kUnlikelyFold) g_unlikelyFolds = g_unlikelyFolds + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mora::fuzz::InstallFaultObserver();
  uint8_t settings[kSettingBytes] = {0, 0, 0, 0};
  size_t fileBytes = size;
  if (size >= kSettingBytes) {
    fileBytes = size - kSettingBytes;
    std::memcpy(settings, data + fileBytes, kSettingBytes);
  }
  mora::fuzz::ImportSettings import;
  import.prefFlags = static_cast<uint8_t>(
      settings[0] & (mora::PrefScaleToDevice | mora::PrefWindowExtent | mora::PrefExtendedImport));
  import.zoomNumerator = static_cast<uint16_t>(1 + (settings[1] & 0x0F));
  import.zoomDenominator = static_cast<uint16_t>(settings[1] >> 4);  // 0 is a case the filter must survive
  import.deviceDpiX = kDeviceDpi[settings[2] & 7];
  import.deviceDpiY = kDeviceDpi[(settings[2] >> 3) & 7];
  import.deviceBits = kDeviceBits[settings[3] & 7];

  // The file lives in memory; ImportGR opens it by path, as it opens any file.
  mora::fuzz::MemoryFile file(data, fileBytes);
  mora::platform::LiveCounts before = mora::platform::GetLiveCounts();
  if (mora::fuzz::DeclaresTooLargePicture(file.path(), import)) return 0;

  const unsigned faultsBefore = mora::fuzz::FaultsObserved();
  mora::HostPictInfo picture{};
  uint16_t status = mora::fuzz::Import(file.path(), import, picture);
  Check(mora::fuzz::FaultsObserved() == faultsBefore, "a processor fault was raised during the import");
  Check(mora::FindStatus(status) != nullptr, "ImportGR returned a code outside the status table");
  if (status == mora::StatusOk) {
    CheckMetafile(picture.metafile);
    DeleteMetaFile(picture.metafile);
  }
  mora::fuzz::CheckNothingLeaked(before);
  return 0;
}
