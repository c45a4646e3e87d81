// ImportGR: the control flow of one import, with its clean-up, its fault guard and its single retry.
#include <cstring>

#include "core/import_job.h"
#include "core/module.h"
#include "core/reason.h"
#include "core/status.h"
#include "core/tiff_codes.h"
#include "decode/codecs.h"
#include "host/filter_api.h"
#include "host/last_reason.h"
#include "output/band_output.h"
#include "output/bitmap_info.h"
#include "output/reduced_bands.h"
#include "platform/guard.h"
#include "platform/win32.h"
#include "tiff/tiff_structure.h"

namespace mora {
namespace {

constexpr UINT_PTR kFileSpecBytes = sizeof(HostFileSpec);
constexpr UINT_PTR kPathChars = sizeof(HostFileSpec::path);
constexpr UINT_PTR kPictInfoBytes = sizeof(HostPictInfo);
// A metafile places its bands and states its extent in signed 16-bit coordinates: a picture wider or taller
// than this cannot be drawn by any player, and recording it would only cost time and memory.
constexpr uint32_t kMetafileCoordinateMax = 32767;

// What one attempt shares with the guarded steps. It lives in ImportGR's frame, so whatever the steps
// stored here before a fault is still here when the guard returns.
struct Attempt {
  HDC refDC;
  HostFileSpec* fileSpec;
  HostPictInfo* pictInfo;
  HGLOBAL prefs;
  bool retry;      // this attempt is the retry in the direct mode
  Status status;   // carried over from the previous attempt; set by the steps
  ImportJob* job;  // the record, once obtained
  // The finished metafile until the host's record holds it: whatever ends the attempt before then (a fault
  // while the record is written) leaves it here to be deleted.
  HMETAFILE metafile;
  // What the attempt whose status ImportGR returns recorded: the record's notes, or the reason of a step that
  // failed before there was a record.
  ImportNotes notes;
};

// A step that fails without a status of its own leaves the status as it was, the first attempt's in the
// retry; the reason stays with it likewise.
void NoteWithoutStatus(Attempt& attempt, ReasonCode code, uint32_t a = 0) {
  if (attempt.retry) return;
  attempt.notes.reason = Reason{code, 0, {a, 0, 0, 0}, 0};
}

// The device-scaled geometry. Every product wraps modulo 2^32 on purpose, before it is divided.
Status ComputeScaledGeometry(ImportJob& job, uint32_t& pictureWidth, uint32_t& pictureHeight) {
  job.deviceDpiX = static_cast<uint32_t>(GetDeviceCaps(job.refDC, LOGPIXELSX));
  job.deviceDpiY = static_cast<uint32_t>(GetDeviceCaps(job.refDC, LOGPIXELSY));
  // A resolution of 0 or 1 dot per inch means the file does not know its own: take the device's.
  if (job.xDpi <= 1) job.xDpi = job.deviceDpiX;
  if (job.yDpi <= 1) job.yDpi = job.deviceDpiY;

  uint32_t widthDivisor = job.zoomDen * job.xDpi;
  if (widthDivisor == 0) return Refuse(job, ReasonWidthDivisorZero, job.zoomDen, job.xDpi);
  job.scaledWidth = (job.imageWidth * job.zoomNum * job.deviceDpiX) / widthDivisor;
  if (job.scaledWidth == 0) job.scaledWidth = 1;

  if (job.bitsPerPixel == 1) {
    job.deviceBitDepth = 1;
  } else {
    uint32_t planes = static_cast<uint32_t>(GetDeviceCaps(job.refDC, PLANES));
    uint32_t depth = planes * static_cast<uint32_t>(GetDeviceCaps(job.refDC, BITSPIXEL));
    job.deviceBitDepth = depth > 8 ? 24 : depth >= 5 ? 8 : depth >= 2 ? 4 : 1;
  }
  job.scaledStride = 4 * ((job.deviceBitDepth * job.scaledWidth + 31) / 32);

  uint32_t heightDivisor = job.zoomDen * job.yDpi;
  if (heightDivisor == 0) return Refuse(job, ReasonHeightDivisorZero, job.zoomDen, job.yDpi);
  pictureWidth = job.scaledWidth;
  pictureHeight = (job.deviceDpiY * job.zoomNum * job.imageLength) / heightDivisor;
  return StatusOk;
}

// The extended import's direct mode keeps a picture's proportions when its resolution is not square: the
// coarser axis is stretched to the finer resolution, so that a 204 x 98 dpi fax is as tall as it was sent.
void StretchToSquareUnits(ImportJob& job, uint32_t& pictureWidth, uint32_t& pictureHeight) {
  const uint64_t x = job.xDpi;
  const uint64_t y = job.yDpi;
  if (x <= 1 || y <= 1 || x == y) return;  // no resolution of its own, or a square one
  uint64_t width = job.imageWidth;
  uint64_t height = job.imageLength;
  if (x > y) {
    height = (height * x + y / 2) / y;
  } else {
    width = (width * y + x / 2) / x;
  }
  // A stretch past the coordinate range is left to the range check, which has the picture reduced.
  constexpr uint64_t kLargest = 0xFFFFFFFFu;
  pictureWidth = static_cast<uint32_t>(width < kLargest ? width : kLargest);
  pictureHeight = static_cast<uint32_t>(height < kLargest ? height : kLargest);
  job.directWidth = pictureWidth;
  job.directHeight = pictureHeight;
  job.directInch = static_cast<uint32_t>(x > y ? x : y);
}

// Warnings about a picture that is drawn, but not as the file means it. Only notes: nothing drawn changes.
void DoubtPicture(ImportJob& job, uint32_t pictureWidth, uint32_t pictureHeight) {
  // Only the classic producers draw such samples as they are; the converter turns them into colours.
  if (job.converter == nullptr && job.photometric == PhotometricYCbCr) Doubt(job, WarningRawYCbCr);
  if (job.converter == nullptr && job.photometric == PhotometricCieLab) Doubt(job, WarningRawCieLab);
  if (job.options & ScaleToDevice) {
    // Each axis is scaled with its own resolution here; only a picture of no size is in doubt.
    if (pictureWidth == 0 || pictureHeight == 0) {
      Doubt(job, WarningEmptyPicture, pictureWidth, pictureHeight, job.imageWidth, job.imageLength);
    }
  } else if (!(job.options & ExtendedImport) && job.xDpi != job.yDpi && job.xDpi != 0 && job.yDpi != 0) {
    // The host is told one number of units per inch, the horizontal one: the rows show at that resolution too.
    // (The extended import stretches such a picture to square units instead.)
    const uint64_t percent = uint64_t{job.yDpi} * 100 / job.xDpi;
    Doubt(job, WarningResolutionNotSquare, job.xDpi, job.yDpi,
          percent > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(percent));
  }
  DoubtDirectory(job);
}

// Applies the preference block. StatusNoWorkMemory when it cannot be locked, or is too small to be one: nothing
// past the end of the host's block is read or written.
Status ApplyPreferences(ImportJob& job, HGLOBAL prefs, bool retry) {
  const SIZE_T size = GlobalSize(prefs);
  if (size < kFilterPrefsBytes) {
    return Refuse(job, ReasonPrefsTooSmall, static_cast<uint32_t>(size), kFilterPrefsBytes);
  }
  auto* block = static_cast<FilterPrefs*>(GlobalLock(prefs));
  if (block == nullptr) return Refuse(job, ReasonPrefsNotLocked);
  block->directMode = 1;
  if (block->prefFlags & PrefWindowExtent) job.options |= SetWindowExtent;
  if (block->prefFlags & PrefExtendedImport) {
    job.options |= ExtendedImport;
    job.pageNumber = block->pageNumber;
  }
  if (!retry && (block->prefFlags & PrefScaleToDevice)) {
    job.options |= ScaleToDevice;
    block->directMode = 0;
    job.zoomNum = block->zoomNumerator;
    job.zoomDen = block->zoomDenominator;
  }
  GlobalUnlock(prefs);
  return StatusOk;
}

// Tells the host how many pages the file has, once the extended import has counted them. false when the
// block cannot be locked, which ends the attempt as it would at its start.
bool StorePageCount(HGLOBAL prefs, uint32_t pages) {
  auto* block = static_cast<FilterPrefs*>(GlobalLock(prefs));
  if (block == nullptr) return false;
  constexpr uint32_t kMostPagesStored = 0xFFFF;
  block->pageCount = static_cast<uint16_t>(pages < kMostPagesStored ? pages : kMostPagesStored);
  GlobalUnlock(prefs);
  return true;
}

// Steps of an attempt that run under the fault guard. Each return leaves the status for the clean-up.
void RunAttemptSteps(void* context) {
  Attempt& attempt = *static_cast<Attempt*>(context);
  if (attempt.refDC == nullptr) return NoteWithoutStatus(attempt, ReasonNoDeviceContext);
  if (IsBadReadPtr(attempt.fileSpec, kFileSpecBytes)) {
    return NoteWithoutStatus(attempt, ReasonFileSpecUnreadable, kFileSpecBytes);
  }
  if (IsBadStringPtrA(attempt.fileSpec->path, kPathChars)) {
    return NoteWithoutStatus(attempt, ReasonPathUnreadable, kPathChars);
  }
  if (IsBadWritePtr(attempt.pictInfo, kPictInfoBytes)) {
    return NoteWithoutStatus(attempt, ReasonPictInfoUnwritable, kPictInfoBytes);
  }
  // The probe stops at its limit: a path that fills its 260 bytes without a terminator would be read on past
  // the record by the open, so it is refused as an unreadable one is.
  if (std::memchr(attempt.fileSpec->path, '\0', kPathChars) == nullptr) {
    return NoteWithoutStatus(attempt, ReasonPathUnterminated, kPathChars);
  }

  auto* job = static_cast<ImportJob*>(HeapAlloc(g_heap, HEAP_ZERO_MEMORY, sizeof(ImportJob)));
  if (job == nullptr) {
    attempt.status = StatusNoMemory;
    attempt.notes.reason = Reason{ReasonNoJobMemory, 0, {sizeof(ImportJob), 0, 0, 0}, 0};
    return;
  }
  attempt.job = job;
  job->refDC = attempt.refDC;
  job->bandSink = OutputBand;
  job->file = INVALID_HANDLE_VALUE;

  if (attempt.prefs != nullptr) {
    // Success leaves the status as it was: a file that cannot be opened keeps the call's status.
    if (Status status = ApplyPreferences(*job, attempt.prefs, attempt.retry); status != StatusOk) {
      attempt.status = status;
      return;
    }
  }

  job->file = CreateFileA(attempt.fileSpec->path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (job->file == INVALID_HANDLE_VALUE) {  // the status stays as it was
    return NoteWithoutStatus(attempt, ReasonCannotOpen, GetLastError());
  }

  attempt.status = ReadTiffStructure(*job);
  if (job->pageCount != 0 && !StorePageCount(attempt.prefs, job->pageCount)) {
    attempt.status = StatusNoWorkMemory;
    return;
  }
  if (attempt.status != StatusOk) return;
  // A converted layout's bitmap is the converter's, of the upright picture that the job's geometry describes.
  attempt.status =
      job->converter != nullptr ? BuildConvertedBitmapInfo(*job, *job->converter) : BuildBitmapInfo(*job);
  if (attempt.status != StatusOk) return;

  job->metaDC = CreateMetaFileA(nullptr);
  if (job->metaDC == nullptr) {
    attempt.status = Refuse(*job, ReasonNoMetafile);
    return;
  }

  uint32_t pictureWidth = job->imageWidth;
  uint32_t pictureHeight = job->imageLength;
  if (job->options & ScaleToDevice) {
    if ((attempt.status = ComputeScaledGeometry(*job, pictureWidth, pictureHeight)) != StatusOk) return;
  } else if (job->options & ExtendedImport) {
    StretchToSquareUnits(*job, pictureWidth, pictureHeight);
  }
  uint32_t unitsPerInch = (job->options & ScaleToDevice) ? job->deviceDpiX
                          : job->directInch != 0         ? job->directInch
                                                         : job->xDpi;
  if (pictureWidth > kMetafileCoordinateMax || pictureHeight > kMetafileCoordinateMax) {
    if (job->options & ScaleToDevice) {
      // The retry in the direct mode draws it, reduced there in the extended import.
      attempt.status =
          Refuse(*job, ReasonScaledPictureTooLarge, pictureWidth, pictureHeight, job->imageWidth, job->imageLength);
      return;
    }
    attempt.status = (job->options & ExtendedImport)
                         ? BeginReducedBands(*job, pictureWidth, pictureHeight, unitsPerInch)
                         : Refuse(*job, ReasonPictureTooLarge, pictureWidth, pictureHeight);
    if (attempt.status != StatusOk) return;
  }
  if (job->options & SetWindowExtent) {
    SetWindowOrgEx(job->metaDC, 0, 0, nullptr);
    SetWindowExtEx(job->metaDC, static_cast<int>(pictureWidth), static_cast<int>(pictureHeight), nullptr);
  }
  SetStretchBltMode(job->metaDC, COLORONCOLOR);
  if (job->palette != nullptr) {
    SelectPalette(job->metaDC, job->palette, TRUE);
    RealizePalette(job->metaDC);
  }

  attempt.status = ReadImageStrips(*job);
  if (attempt.status == StatusOk) attempt.status = FinishReducedBands(*job);
  if (attempt.status != StatusOk) return;
  DoubtPicture(*job, pictureWidth, pictureHeight);

  if (job->palette != nullptr) {
    SelectPalette(job->metaDC, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), TRUE);
    DeleteObject(job->palette);
    job->palette = nullptr;
  }

  HMETAFILE metafile = CloseMetaFile(job->metaDC);
  if (metafile == nullptr) {
    attempt.status = Refuse(*job, ReasonMetafileNotClosed);
    return;
  }
  job->metaDC = nullptr;  // closed: the recording is now the metafile
  attempt.metafile = metafile;

  // The host's record may lie at any address: it is filled in one copy, not through its fields.
  HostPictInfo picture{};
  picture.metafile = metafile;
  picture.bounds.left = 0;
  picture.bounds.top = 0;
  picture.bounds.right = static_cast<LONG>(pictureWidth);
  picture.bounds.bottom = static_cast<LONG>(pictureHeight);
  picture.unitsPerInch = unitsPerInch;
  std::memcpy(static_cast<void*>(attempt.pictInfo), &picture, sizeof picture);
  attempt.metafile = nullptr;  // the host's now
  attempt.status = StatusOk;
}

// Takes what the attempt recorded into its notes, once the guard has returned: a reason that explains the status,
// or none at all.
void KeepAttemptNotes(Attempt& attempt, bool faulted) {
  if (faulted) {
    attempt.notes = ImportNotes{};
    attempt.notes.reason.code = ReasonFault;
    return;
  }
  if (attempt.job != nullptr && (attempt.status == StatusOk || attempt.job->notes.reason.code != ReasonNone)) {
    attempt.notes = attempt.job->notes;
  }
  if (attempt.status == StatusOk) attempt.notes.reason = Reason{};
  // A status that some check decided without recording its reason keeps no stale one: the status alone is shown.
  const ReasonInfo* info = FindReason(attempt.notes.reason.code);
  if (info == nullptr || info->status != attempt.status) attempt.notes.reason = Reason{};
}

// Releases everything the record owns, then the record. Runs outside the guard, on every path.
void CleanUpAttempt(ImportJob* job) {
  if (job->metaDC != nullptr) {
    // An unfinished recording: end it and throw it away before the palette it may hold is deleted.
    HMETAFILE abandoned = CloseMetaFile(job->metaDC);
    if (abandoned != nullptr) {
      DeleteMetaFile(abandoned);
    } else {
      DeleteDC(job->metaDC);
    }
    job->metaDC = nullptr;
  }
  ReleaseJobResources(*job);
  if (job->file != INVALID_HANDLE_VALUE) {
    CloseHandle(job->file);
    job->file = INVALID_HANDLE_VALUE;
  }
  HeapFree(g_heap, 0, job);
}

}  // namespace
}  // namespace mora

extern "C" MORA_EXPORT uint16_t WINAPI ImportGR(HDC refDC, mora::HostFileSpec* fileSpec, mora::HostPictInfo* pictInfo,
                                                HGLOBAL prefs) {
  using namespace mora;
  HCURSOR previousCursor = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  ShowCursor(TRUE);

  Attempt attempt{refDC, fileSpec, pictInfo, prefs, false, StatusBadArguments, nullptr, nullptr, ImportNotes{}};
  for (;;) {
    attempt.job = nullptr;
    const bool faulted = RunGuarded(RunAttemptSteps, &attempt);
    if (faulted) attempt.status = StatusFault;
    KeepAttemptNotes(attempt, faulted);
    if (attempt.metafile != nullptr) {
      DeleteMetaFile(attempt.metafile);  // finished, but never handed over
      attempt.metafile = nullptr;
    }
    if (attempt.job == nullptr) break;  // no record: nothing to release, and no retry

    bool retry =
        attempt.status != StatusOk && attempt.status != StatusFault && (attempt.job->options & ScaleToDevice) != 0;
    CleanUpAttempt(attempt.job);
    attempt.job = nullptr;
    if (!retry) break;
    attempt.retry = true;  // ScaleToDevice is never set in the retry, so at most two attempts run
  }

  KeepLastReason(attempt.status, attempt.notes);
  ShowCursor(FALSE);
  if (previousCursor != nullptr) SetCursor(previousCursor);
  return static_cast<uint16_t>(attempt.status);
}
