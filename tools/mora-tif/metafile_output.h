// Writing what an import produced: the .wmf with its placeable header, a record listing, a played picture;
// and reading a .wmf back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/filter_api.h"
#include "tools/common/wmf_file.h"

namespace mora::tool {

using wmf::kMetafileHeaderBytes;
using wmf::kPlaceableHeaderBytes;
using wmf::kPlaceableKey;
using wmf::ListRecords;
using wmf::PlaceableHeader;

// Record functions the tool names in its messages.
enum : uint16_t {
  MetaEof = 0x0000,
  MetaSetWindowOrg = 0x020B,
  MetaSetWindowExt = 0x020C,
  MetaDibBitBlt = 0x0940,
  MetaDibStretchBlt = 0x0B41,
  MetaStretchDib = 0x0F43,
};

// "META_STRETCHDIB" for a function the tool knows, else the number in hex.
std::string RecordName(uint16_t function);

// The metafile's bytes as GetMetaFileBitsEx gives them.
std::vector<uint8_t> MetafileBytes(HMETAFILE metafile);

// The metafile's bytes as GetMetaFileBitsEx gives them, seen in place: valid until DeleteMetaFile. Writing a
// metafile out from this view holds no copy of it beside the metafile itself.
std::span<const uint8_t> MetafileView(HMETAFILE metafile);

// A .wmf file taken apart: the placeable header, if there is one, and the metafile after it.
struct MetafileFile {
  bool placeable = false;
  RECT bounds{};      // from the placeable header
  uint16_t inch = 0;  // units per inch, from the placeable header
  bool checksumOk = true;
  std::vector<uint8_t> wmf;  // the metafile itself, from its 18-byte header on
};
// false with a reason in error when bytes cannot be a metafile.
bool SplitMetafileFile(const std::vector<uint8_t>& bytes, MetafileFile& file, std::string& error);

// What the records say about the picture's size.
struct RecordExtent {
  bool hasWindowExtent = false;
  POINT windowOrigin{};
  SIZE windowExtent{};
  RECT drawn{};  // union of the bitmap records' destinations (empty when there is none)
};
RecordExtent MeasureRecords(const std::vector<uint8_t>& wmf);

// A binary PPM of an RGB picture.
std::vector<uint8_t> PpmBytes(int width, int height, const std::vector<uint8_t>& rgb);

// Writes bytes to path through a temporary file in the same folder, flushed to disk and renamed when complete,
// so that no partial file is ever left under path. Without replaceExisting an existing path is left alone
// and the call fails. false with a reason in error.
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, bool replaceExisting,
                         std::string& error);
// The same for a file made of parts written one after another (a .wmf: the placeable header, then the metafile).
bool WriteFileAtomically(const std::string& path, std::initializer_list<std::span<const uint8_t>> parts,
                         bool replaceExisting, std::string& error);

// Reads a whole file of at most maxBytes. false with a reason in error.
bool ReadWholeFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes, std::string& error);

// The whole of standard input, at most maxBytes. false with a reason in error.
bool ReadStandardInput(uint64_t maxBytes, std::vector<uint8_t>& bytes, std::string& error);

// Writes bytes to standard output. false with a reason in error ("it is closed", "No space left on device").
bool WriteStandardOutput(std::span<const uint8_t> bytes, std::string& error);

// True when both paths name one existing file (the same inode, through any link).
bool IsSameFile(const std::string& a, const std::string& b);

// True when something exists under path (a dangling symbolic link counts).
bool PathExists(const std::string& path);

// The suffix of the temporary files WriteFileAtomically makes beside path (path + suffix + six characters).
constexpr const char* kPartialSuffix = ".partial-";

// Removes from folder the temporary files of the given file names (NAME.partial-XXXXXX) that no writer holds
// any more: those a run killed outright (kill -9, a crash, a power cut) left. Returns their paths.
std::vector<std::string> RemoveAbandonedTemporaryFiles(const std::string& folder, const std::set<std::string>& names);

}  // namespace mora::tool
