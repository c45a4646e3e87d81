#include "tests/support/lzw_encoder.h"

#include <cstddef>
#include <unordered_map>

namespace mora::test {

std::vector<LzwCode> WithScheduledWidths(const std::vector<uint16_t>& codes) {
  std::vector<LzwCode> out;
  out.reserve(codes.size());
  uint32_t width = 9;
  uint32_t counter = 258;
  uint32_t limit = 512;
  for (uint16_t code : codes) {
    out.push_back(LzwCode{code, static_cast<uint8_t>(width)});
    if (code == kLzwClear) {
      width = 9;
      counter = 258;
      limit = 512;
    } else if (++counter == limit && width < 12) {
      ++width;
      limit <<= 1;
    }
  }
  return out;
}

std::vector<uint8_t> PackLzwCodes(const std::vector<LzwCode>& codes) {
  std::vector<uint8_t> bytes;
  uint64_t buffer = 0;
  unsigned buffered = 0;
  for (const LzwCode& code : codes) {
    buffer = buffer << code.bits | (code.value & ((1u << code.bits) - 1));
    buffered += code.bits;
    while (buffered >= 8) {
      buffered -= 8;
      bytes.push_back(static_cast<uint8_t>(buffer >> buffered));
    }
  }
  if (buffered > 0) bytes.push_back(static_cast<uint8_t>(buffer << (8 - buffered)));
  return bytes;
}

std::vector<uint8_t> PackScheduledCodes(const std::vector<uint16_t>& codes) {
  return PackLzwCodes(WithScheduledWidths(codes));
}

std::vector<uint16_t> EncodeLzwCodes(const std::vector<uint8_t>& data, const LzwEncodeOptions& options) {
  std::vector<uint16_t> codes;
  std::unordered_map<uint32_t, uint16_t> strings;  // (prefix code << 8 | byte) -> code
  uint32_t nextCode = 258;
  uint32_t sinceClear = 0;
  auto clear = [&] {
    for (uint32_t i = 0; i < options.clearRepeat; ++i) codes.push_back(kLzwClear);
    strings.clear();
    nextCode = 258;
    sinceClear = 0;
  };
  clear();

  int32_t current = -1;  // code of the string matched so far
  for (uint8_t byte : data) {
    if (current < 0) {
      current = byte;
      continue;
    }
    uint32_t key = static_cast<uint32_t>(current) << 8 | byte;
    auto found = strings.find(key);
    if (found != strings.end()) {
      current = found->second;
      continue;
    }
    codes.push_back(static_cast<uint16_t>(current));
    ++sinceClear;
    // The decoder adds this string when it reads the next code.
    strings.emplace(key, static_cast<uint16_t>(nextCode++));
    current = byte;
    if (sinceClear == options.clearAfter) clear();
  }
  if (current >= 0) codes.push_back(static_cast<uint16_t>(current));
  if (options.endOfInformation) codes.push_back(kLzwEnd);
  return codes;
}

std::vector<uint8_t> EncodeLzw(const std::vector<uint8_t>& data, const LzwEncodeOptions& options) {
  return PackScheduledCodes(EncodeLzwCodes(data, options));
}

// LZW codes of data from an encoder that, like some real ones, writes its ClearCode late: clearAfter codes after
// each ClearCode. Past entry 4095 it adds no strings, so that every code fits in 12 bits.
std::vector<uint16_t> EncodeLzwCodesWithLateClears(const std::vector<uint8_t>& data, uint32_t clearAfter) {
  std::vector<uint16_t> codes = {kLzwClear};
  std::unordered_map<uint32_t, uint16_t> strings;  // (prefix code << 8 | byte) -> code
  uint32_t nextCode = 258;
  uint32_t sinceClear = 0;
  uint32_t prefix = data[0];
  auto emit = [&](uint32_t code) {
    codes.push_back(static_cast<uint16_t>(code));
    if (++sinceClear == clearAfter) {
      codes.push_back(kLzwClear);
      strings.clear();
      nextCode = 258;
      sinceClear = 0;
      return false;
    }
    return true;
  };
  for (size_t i = 1; i < data.size(); ++i) {
    const uint32_t key = prefix << 8 | data[i];
    if (auto found = strings.find(key); found != strings.end()) {
      prefix = found->second;
      continue;
    }
    if (emit(prefix) && nextCode < 4096u) strings.emplace(key, static_cast<uint16_t>(nextCode++));
    prefix = data[i];
  }
  codes.push_back(static_cast<uint16_t>(prefix));
  codes.push_back(kLzwEnd);
  return codes;
}

// Old-style codes packed as they were written before TIFF 5.0: least significant bit first, one bit wider once
// the next free entry reaches 512, 1024 and 2048.
std::vector<uint8_t> PackOldStyleLzwCodes(const std::vector<uint16_t>& codes) {
  std::vector<uint8_t> bytes;
  uint64_t bits = 0;
  uint32_t pending = 0;
  uint32_t nextFree = 258;
  bool afterClear = true;
  for (uint16_t code : codes) {
    const uint32_t width = nextFree >= 2048 ? 12 : nextFree >= 1024 ? 11 : nextFree >= 512 ? 10 : 9;
    bits |= uint64_t{code} << pending;
    for (pending += width; pending >= 8; pending -= 8, bits >>= 8) bytes.push_back(static_cast<uint8_t>(bits));
    if (code == kLzwClear) {
      nextFree = 258;
      afterClear = true;
    } else if (afterClear) {
      afterClear = false;
    } else {
      ++nextFree;
    }
  }
  if (pending != 0) bytes.push_back(static_cast<uint8_t>(bits));
  return bytes;
}

}  // namespace mora::test
