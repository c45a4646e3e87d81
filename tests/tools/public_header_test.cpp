// The public header for hosts against the filter's own declarations: the same records byte for byte, the same
// status codes, and entry points a host can call through its types.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/status.h"
#include "host/filter_api.h"
#include "platform/portable/hooks.h"

// The public header declares C functions of the same names with its own types; here it gives its types only.
#define MORA_TIF_NO_PROTOTYPES
namespace pub {
#include "include/mora_tif.h"
}

namespace {

// The source tree, from this file's own path.
std::string SourceDir() {
  // Everything before the last "/tests/tools/" is the root:
  // "/work/mora/tests/tools/public_header_test.cpp" gives "/work/mora". The build must hand the
  // compiler a path with that marker in it, forward slashes included; without it rfind returns
  // npos and the whole path comes back.
  std::string self = __FILE__;
  return self.substr(0, self.rfind("/tests/tools/"));
}

// A public type stands for an internal one when a host can pass it across the boundary unchanged.
template <typename Public, typename Internal>
struct Passes : std::is_same<Public, Internal> {};
// This only declares that the two handle types may stand for each other. The size check on the
// handles further down is what backs it.
template <>
struct Passes<pub::HDC, ::HDC> : std::true_type {};
template <>
struct Passes<pub::HMETAFILE, ::HMETAFILE> : std::true_type {};
// Record pointers pass on the strength of the layout assertions below, so a field added to either
// record needs its own SAME_FIELD line. Only this exact pointer type is covered; a const or double
// pointer would need a specialization of its own.
template <>
struct Passes<pub::HostFileSpec*, mora::HostFileSpec*> : std::true_type {};
template <>
struct Passes<pub::HostPictInfo*, mora::HostPictInfo*> : std::true_type {};

// The fallback for whatever the specialization below does not match, so a wrong shape ends as a
// failed static_assert.
template <typename Public, typename Internal>
struct SameCall : std::false_type {};
// Both packs are expanded together, which is ill-formed for different lengths; the constraint
// sends such pairs to the fallback instead. Two parameters against three therefore give false.
// With no parameters the fold is true and the return types alone decide.
template <typename R1, typename... A1, typename R2, typename... A2>
requires(sizeof...(A1) == sizeof...(A2)) struct SameCall<R1 (*)(A1...), R2 (*)(A2...)>
    : std::bool_constant<Passes<R1, R2>::value && (Passes<A1, A2>::value && ...)> {
};

// Records: sizes, alignment and every field's offset and size.
#define SAME_FIELD(Record, field)                                                                    \
  static_assert(offsetof(pub::Record, field) == offsetof(mora::Record, field), #Record "::" #field); \
  static_assert(sizeof(pub::Record::field) == sizeof(mora::Record::field), #Record "::" #field)

// The total size catches what the field checks cannot: a member or padding added at the end of one
// record only.
static_assert(sizeof(pub::HostFileSpec) == sizeof(mora::HostFileSpec));
static_assert(alignof(pub::HostFileSpec) == alignof(mora::HostFileSpec));
SAME_FIELD(HostFileSpec, unnamed0);
SAME_FIELD(HostFileSpec, path);
SAME_FIELD(HostFileSpec, unnamed1);

static_assert(sizeof(pub::HostPictInfo) == sizeof(mora::HostPictInfo));
static_assert(alignof(pub::HostPictInfo) == alignof(mora::HostPictInfo));
SAME_FIELD(HostPictInfo, metafile);
SAME_FIELD(HostPictInfo, bounds);
SAME_FIELD(HostPictInfo, unitsPerInch);
// Written out by hand because SAME_FIELD looks its internal record up in mora, while this RECT is
// a global type.
static_assert(sizeof(pub::RECT) == sizeof(::RECT) && offsetof(pub::RECT, left) == offsetof(::RECT, left) &&
              offsetof(pub::RECT, top) == offsetof(::RECT, top) &&
              offsetof(pub::RECT, right) == offsetof(::RECT, right) &&
              offsetof(pub::RECT, bottom) == offsetof(::RECT, bottom));
// Offsets and sizes cannot tell signed from unsigned: with 32-bit fields, a left of -1 on one side
// would read as 4294967295 on the other.
static_assert(std::is_signed_v<decltype(pub::RECT::left)> == std::is_signed_v<decltype(::RECT::left)>);

static_assert(sizeof(pub::FilterPrefs) == sizeof(mora::FilterPrefs));
SAME_FIELD(FilterPrefs, signature);
SAME_FIELD(FilterPrefs, formatNumber);
SAME_FIELD(FilterPrefs, prefFlags);
SAME_FIELD(FilterPrefs, unnamed0);
SAME_FIELD(FilterPrefs, directMode);
SAME_FIELD(FilterPrefs, zoomNumerator);
SAME_FIELD(FilterPrefs, zoomDenominator);
SAME_FIELD(FilterPrefs, pageNumber);
SAME_FIELD(FilterPrefs, pageCount);
// Flags cross the boundary as bare bits in prefFlags, so equal layouts are not enough; the values
// must agree as well.
static_assert(unsigned(pub::PrefScaleToDevice) == mora::PrefScaleToDevice &&
              unsigned(pub::PrefWindowExtent) == mora::PrefWindowExtent &&
              unsigned(pub::PrefExtendedImport) == mora::PrefExtendedImport);

static_assert(sizeof(pub::HDC) == sizeof(::HDC) && sizeof(pub::HMETAFILE) == sizeof(::HMETAFILE));
// Passes has no specialization for HGLOBAL, so the signatures that use it, or a pointer to it,
// match only while both headers name the very same type.
static_assert(std::is_same_v<pub::HGLOBAL, ::HGLOBAL>);
// The device-capability indices are macros in both headers: a different value would be a redefinition, which
// the warnings make an error.

// Every exported function.
static_assert(SameCall<pub::GetFilterInfoProc, decltype(&::GetFilterInfo)>::value);
static_assert(SameCall<pub::ImportGRProc, decltype(&::ImportGR)>::value);
static_assert(SameCall<pub::GetFilterPrefProc, decltype(&::GetFilterPref)>::value);
static_assert(SameCall<pub::MoraCreateReferenceDCProc, decltype(&::MoraCreateReferenceDC)>::value);
static_assert(SameCall<pub::CreateCompatibleDCProc, decltype(&::CreateCompatibleDC)>::value);
static_assert(SameCall<pub::DeleteDCProc, decltype(&::DeleteDC)>::value);
static_assert(SameCall<pub::GetDeviceCapsProc, decltype(&::GetDeviceCaps)>::value);
static_assert(SameCall<pub::GlobalLockProc, decltype(&::GlobalLock)>::value);
static_assert(SameCall<pub::GlobalUnlockProc, decltype(&::GlobalUnlock)>::value);
static_assert(SameCall<pub::GlobalFreeProc, decltype(&::GlobalFree)>::value);
static_assert(SameCall<pub::GetMetaFileBitsExProc, decltype(&::GetMetaFileBitsEx)>::value);
static_assert(SameCall<pub::DeleteMetaFileProc, decltype(&::DeleteMetaFile)>::value);

static_assert(sizeof(pub::MoraNote) == sizeof(mora::MoraNote));
SAME_FIELD(MoraNote, code);
SAME_FIELD(MoraNote, directory);
SAME_FIELD(MoraNote, values);
SAME_FIELD(MoraNote, name);
SAME_FIELD(MoraNote, message);
static_assert(sizeof(pub::MoraReason) == sizeof(mora::MoraReason));
SAME_FIELD(MoraReason, status);
SAME_FIELD(MoraReason, warningCount);
SAME_FIELD(MoraReason, refusal);
SAME_FIELD(MoraReason, warnings);
// The public limit is a macro, which ignores namespaces, hence no pub:: in front of it.
static_assert(MORA_MAX_WARNINGS == mora::kMoraMaxWarnings);
template <>
struct Passes<pub::MoraReason*, mora::MoraReason*> : std::true_type {};
// The MoraReason specialization of Passes has to stand before this line, since a template cannot
// be specialized after it has been instantiated for the same arguments.
static_assert(SameCall<pub::MoraLastReasonProc, decltype(&::MoraLastReason)>::value);

TEST(PublicHeader, StatusCodesAreTheFiltersOwn) {
  struct Pair {
    unsigned published;
    mora::Status internal;
  };
  const Pair kPairs[] = {
      {pub::StatusOk, mora::StatusOk},
      {pub::StatusBadArguments, mora::StatusBadArguments},
      {pub::StatusNotTiff, mora::StatusNotTiff},
      {pub::StatusBadFile, mora::StatusBadFile},
      {pub::StatusNoMemory, mora::StatusNoMemory},
      {pub::StatusMetafileFailed, mora::StatusMetafileFailed},
      {pub::StatusNoWorkMemory, mora::StatusNoWorkMemory},
      {pub::StatusUnsupportedCompression, mora::StatusUnsupportedCompression},
      {pub::StatusBadVersion, mora::StatusBadVersion},
      {pub::StatusUnsupportedFormat, mora::StatusUnsupportedFormat},
      {pub::StatusFault, mora::StatusFault},
  };
  // every status the filter can return is published, and no other
  ASSERT_EQ(std::size(kPairs), mora::kStatusCount);
  for (const Pair& p : kPairs) {
    EXPECT_EQ(p.published, p.internal);
    // The lookup gets the public number, so a code must be known to the filter's own table as well
    // as equal to the internal constant.
    EXPECT_NE(mora::FindStatus(p.published), nullptr) << p.published;
  }
}

// A host written against the public header alone: its records, filled its way, through its pointer types.
TEST(PublicHeader, HostCallsThroughPublishedTypes) {
  // reinterpret_cast accepts any two function pointer types, so these casts lean on the SameCall
  // assertions above; an entry point cast here needs its assertion there.
  auto getFilterInfo = reinterpret_cast<pub::GetFilterInfoProc>(&::GetFilterInfo);
  auto importGR = reinterpret_cast<pub::ImportGRProc>(&::ImportGR);
  auto createReferenceDC = reinterpret_cast<pub::MoraCreateReferenceDCProc>(&::MoraCreateReferenceDC);
  auto globalLock = reinterpret_cast<pub::GlobalLockProc>(&::GlobalLock);
  auto globalUnlock = reinterpret_cast<pub::GlobalUnlockProc>(&::GlobalUnlock);

  pub::HGLOBAL prefs = nullptr;
  // The filter stores a new block's handle through the last argument. The rest of the test depends
  // on that handle, so a different result stops it here.
  ASSERT_EQ(getFilterInfo(0, nullptr, &prefs), 2);
  auto* block = static_cast<pub::FilterPrefs*>(globalLock(prefs));
  ASSERT_NE(block, nullptr);
  // The explicit length compares exactly four bytes and relies on no terminator.
  EXPECT_EQ(std::string(block->signature, 4), "DBS0");
  EXPECT_EQ(block->formatNumber, 5u);
  EXPECT_EQ(block->directMode, 1);
  // Assignment replaces all flags at once. It has to happen while the block is locked, as the
  // import below receives the handle and not this pointer.
  block->prefFlags = pub::PrefWindowExtent;
  globalUnlock(prefs);

  pub::HDC refDC = createReferenceDC(96, 96, 1, 32);
  // Value initialization zeroes the unnamed members too, so the host has only the path to fill.
  pub::HostFileSpec fileSpec{};
  std::string path = SourceDir() + "/samples/sample.tif";
  // Strictly less leaves room for the terminator: a path of 10 characters copies 11 bytes.
  ASSERT_LT(path.size(), sizeof fileSpec.path);
  std::memcpy(fileSpec.path, path.c_str(), path.size() + 1);
  pub::HostPictInfo picture{};
  ASSERT_EQ(importGR(refDC, &fileSpec, &picture, prefs), pub::StatusOk);
  EXPECT_NE(picture.metafile, nullptr);
  EXPECT_EQ(picture.bounds.left, 0);
  EXPECT_EQ(picture.bounds.top, 0);
  EXPECT_EQ(picture.bounds.right, 160);  // samples/sample.tif: 160 x 120 at 96 dots per inch
  EXPECT_EQ(picture.bounds.bottom, 120);
  EXPECT_EQ(picture.unitsPerInch, 96u);

  // Size 0 with a null buffer asks only for the byte count, and must come before the metafile is
  // deleted.
  auto bitsOf = reinterpret_cast<pub::GetMetaFileBitsExProc>(&::GetMetaFileBitsEx);
  EXPECT_GT(bitsOf(picture.metafile, 0, nullptr), 18u);  // at least the metafile header
  // The host owns the metafile, the device context and the preferences block, and gives each back
  // through its own call.
  reinterpret_cast<pub::DeleteMetaFileProc> (&::DeleteMetaFile)(picture.metafile);
  reinterpret_cast<pub::DeleteDCProc> (&::DeleteDC)(refDC);
  reinterpret_cast<pub::GlobalFreeProc> (&::GlobalFree)(prefs);
}

}  // namespace
