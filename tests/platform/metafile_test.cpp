// The metafile recorder: the records, their order and parameters, the header, the handle table, metafiles
// as bytes, failures and discarded recordings.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/portable/hooks.h"
#include "platform/win32.h"
#include "tests/support/wmf_reader.h"

namespace mora::test {
namespace {

using platform::FailPoint;

// The result owns its data: the bytes are gone when this returns, and some tests delete the
// metafile before they look at the records. A parse error fails the test without stopping it,
// since a function with a result cannot use ASSERT.
Wmf Parse(HMETAFILE mf) {
  std::vector<uint8_t> bytes = MetafileBytes(mf);
  Wmf wmf;
  std::string error;
  EXPECT_TRUE(ParseWmf(bytes.data(), bytes.size(), wmf, error)) << error;
  return wmf;
}

// Reduces a metafile to its record types in stream order, the closing record included, which is
// why every expected list ends with kMetaEof.
std::vector<uint16_t> Functions(const Wmf& wmf) {
  std::vector<uint16_t> functions;
  for (const WmfRecord& r : wmf.records) functions.push_back(r.function);
  return functions;
}

class Recorder : public ::testing::Test {
 protected:
  // Failure injection is shared by the whole process, so it is cleared on both sides of each test:
  // a failure armed and not used up must not strike in the next one.
  void SetUp() override { platform::ClearFailures(); }
  void TearDown() override { platform::ClearFailures(); }
};

TEST_F(Recorder, ImportSequenceRecordsEachCallOnceInOrder) {
  HDC meta = CreateMetaFileA(nullptr);
  ASSERT_NE(meta, nullptr);
  HPALETTE palette = MakePalette({{255, 0, 0, 0}, {0, 0, 255, 0}});
  ASSERT_NE(palette, nullptr);
  EXPECT_TRUE(SetWindowOrgEx(meta, 0, 0, nullptr));
  EXPECT_TRUE(SetWindowExtEx(meta, 640, 480, nullptr));
  // The call returns the mode that was in force, and a new context starts with BLACKONWHITE.
  EXPECT_EQ(SetStretchBltMode(meta, COLORONCOLOR), BLACKONWHITE);
  HPALETTE previous = SelectPalette(meta, palette, TRUE);
  EXPECT_EQ(previous, GetStockObject(DEFAULT_PALETTE));
  RealizePalette(meta);
  TestDib band = MakeDib(13, 3, 1, {Quad(0, 0, 0), Quad(255, 255, 255)}, [](int x, int y) { return (x + y) & 1; });
  EXPECT_EQ(StretchDIBits(meta, 0, 100, 13, 3, 0, 0, 13, 3, band.bits.data(), band.info(), DIB_RGB_COLORS, SRCCOPY),
            3);
  // Selecting the stock palette returns the filter's one and takes it out of the context, so that
  // the delete that follows can free it. The recorder writes this selection down as well, which
  // gives the second pair of palette records.
  EXPECT_EQ(SelectPalette(meta, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), TRUE), palette);
  EXPECT_TRUE(DeleteObject(palette));
  HMETAFILE mf = CloseMetaFile(meta);
  ASSERT_NE(mf, nullptr);
  EXPECT_EQ(GetObjectType(mf), DWORD(OBJ_METAFILE));

  Wmf wmf = Parse(mf);
  EXPECT_EQ(wmf.type, 1);
  EXPECT_EQ(wmf.headerSize, 9);
  EXPECT_EQ(wmf.version, 0x0300);
  EXPECT_EQ(wmf.objects, 2);  // the filter's palette, then the stock one
  // The two palette pairs come from the two SelectPalette calls: neither palette was in the handle
  // table yet, so each is created and then selected. RealizePalette and StretchDIBits leave one
  // record each.
  EXPECT_EQ(Functions(wmf),
            (std::vector<uint16_t>{kMetaSetWindowOrg, kMetaSetWindowExt, kMetaSetStretchBltMode, kMetaCreatePalette,
                                   kMetaSelectPalette, kMetaRealizePalette, kMetaStretchDib, kMetaCreatePalette,
                                   kMetaSelectPalette, kMetaEof}));
  EXPECT_EQ(wmf.records[0].params, (std::vector<uint16_t>{0, 0}));
  EXPECT_EQ(wmf.records[1].params, (std::vector<uint16_t>{480, 640}));  // y first
  EXPECT_EQ(wmf.records[2].params, (std::vector<uint16_t>{COLORONCOLOR}));
  // The version word, the number of entries, then two words for each entry with red in the low
  // byte of the first. Red {255, 0, 0, 0} becomes 0x00FF, 0x0000 and blue {0, 0, 255, 0} becomes
  // 0x0000, 0x00FF.
  EXPECT_EQ(wmf.records[3].params, (std::vector<uint16_t>{0x0300, 2, 0x00FF, 0x0000, 0x0000, 0x00FF}));
  // The parameter is the slot in the metafile's handle table, not a handle: creation records take
  // the slots in order, so the first palette is 0.
  EXPECT_EQ(wmf.records[4].params, (std::vector<uint16_t>{0}));
  EXPECT_TRUE(wmf.records[5].params.empty());
  // Two words of version and count and two words for each of the 20 entries make 42.
  EXPECT_EQ(wmf.records[7].params.size(), 2u + 2 * 20);  // the 20 colours of the default palette
  EXPECT_EQ(wmf.records[7].params[1], 20);
  EXPECT_EQ(wmf.records[8].params, (std::vector<uint16_t>{1}));

  DibRecord dib;
  ASSERT_TRUE(DecodeStretchDib(wmf.records[6], dib));
  EXPECT_EQ(dib.rop, SRCCOPY);
  EXPECT_EQ(dib.usage, DIB_RGB_COLORS);
  EXPECT_EQ((std::vector<int32_t>{dib.xDst, dib.yDst, dib.dstWidth, dib.dstHeight, dib.xSrc, dib.ySrc, dib.srcWidth,
                                  dib.srcHeight}),
            (std::vector<int32_t>{0, 100, 13, 3, 0, 0, 13, 3}));
  EXPECT_EQ(dib.header.biWidth, 13);
  EXPECT_EQ(dib.header.biHeight, 3);
  ASSERT_EQ(dib.colors.size(), 2u);
  EXPECT_EQ(dib.colors[1].rgbRed, 255);
  // Compares the whole buffer, so the padding bytes at the end of each row have to be carried over
  // too.
  EXPECT_EQ(dib.bits, band.bits);
  DeleteMetaFile(mf);
}

// Slots are given on first use: a gets 0, b gets 1 and the stock palette 2. Coming back to a, or
// selecting the stock palette twice, adds a selection and no second creation, so five selections
// make three objects.
TEST_F(Recorder, PaletteAlreadyInTheTableIsOnlySelected) {
  HDC meta = CreateMetaFileA(nullptr);
  HPALETTE a = MakePalette({{1, 2, 3, 0}});
  HPALETTE b = MakePalette({{4, 5, 6, 0}});
  HPALETTE stock = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
  SelectPalette(meta, a, TRUE);
  SelectPalette(meta, b, TRUE);
  SelectPalette(meta, a, TRUE);
  SelectPalette(meta, stock, TRUE);
  SelectPalette(meta, stock, TRUE);
  HMETAFILE mf = CloseMetaFile(meta);
  DeleteObject(a);
  DeleteObject(b);
  Wmf wmf = Parse(mf);
  EXPECT_EQ(wmf.objects, 3);
  EXPECT_EQ(Functions(wmf), (std::vector<uint16_t>{kMetaCreatePalette, kMetaSelectPalette, kMetaCreatePalette,
                                                   kMetaSelectPalette, kMetaSelectPalette, kMetaCreatePalette,
                                                   kMetaSelectPalette, kMetaSelectPalette, kMetaEof}));
  std::vector<uint16_t> slots;
  for (const WmfRecord& r : wmf.records) {
    // The first and only parameter that matters is the slot number, which shows that the third
    // selection went back to a and did not just repeat the latest slot.
    if (r.function == kMetaSelectPalette) slots.push_back(r.params[0]);
  }
  EXPECT_EQ(slots, (std::vector<uint16_t>{0, 1, 0, 2, 2}));
  DeleteMetaFile(mf);
}

TEST_F(Recorder, ANewPaletteAtADeletedOnesAddressGetsItsOwnSlot) {
  HDC meta = CreateMetaFileA(nullptr);
  HPALETTE stock = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
  // Palettes made and freed in turn may share an address; each must still be recorded with its colours.
  for (uint8_t i = 0; i < 3; ++i) {
    HPALETTE p = MakePalette({{i, i, i, 0}});
    SelectPalette(meta, p, TRUE);
    // Takes p out of the context, so that the delete below frees it at once and its address can be
    // used by the palette of the next turn.
    SelectPalette(meta, stock, TRUE);
    DeleteObject(p);
  }
  HMETAFILE mf = CloseMetaFile(meta);
  Wmf wmf = Parse(mf);
  std::vector<uint16_t> reds;
  for (const WmfRecord& r : wmf.records) {
    // An entry count of 1 picks the test's own palettes and leaves out the stock one, which has
    // 20. The low byte of the first colour word is the red value, here the number of the turn.
    if (r.function == kMetaCreatePalette && r.params[1] == 1) reds.push_back(r.params[2] & 0xFF);
  }
  EXPECT_EQ(reds, (std::vector<uint16_t>{0, 1, 2}));
  // Three palettes and one stock palette, which is created in the first turn and reused in the
  // other two. A recorder that knew palettes by address alone could end up with fewer.
  EXPECT_EQ(wmf.objects, 4);
  DeleteMetaFile(mf);
}

TEST_F(Recorder, StretchDibCarriesExactlyTheRowsOfTheHeader) {
  struct Case {
    int bpp;
    int width, rows;
    bool topDown;
    // The full table for the depth, two to the power of bpp entries, and none for 24 bits, where
    // pixels hold their own colours.
    size_t colors;
  };
  // One case for each depth, one stored top-down, and one without any rows, whose record still has
  // to carry the header and all 256 colours.
  const Case kCases[] = {
      {1, 13, 4, false, 2}, {4, 7, 3, false, 16}, {8, 5, 2, true, 256}, {24, 3, 5, false, 0}, {8, 9, 0, false, 256}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.bpp << " bits, " << c.rows << " rows");
    std::vector<RGBQUAD> colors(c.colors);
    for (size_t i = 0; i < colors.size(); ++i) colors[i] = Quad(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7));
    TestDib dib = MakeDib(
        c.width, c.rows, c.bpp, colors, [](int x, int y) { return uint32_t(x * 31 + y * 17); }, c.topDown);
    HDC meta = CreateMetaFileA(nullptr);
    // The target is twice as wide and three times as high as the source, so that a record that
    // mixed up the two sizes would be noticed.
    StretchDIBits(meta, 1, 2, c.width * 2, c.rows * 3, 0, 0, c.width, c.rows, dib.bits.data(), dib.info(),
                  DIB_RGB_COLORS, SRCCOPY);
    HMETAFILE mf = CloseMetaFile(meta);
    Wmf wmf = Parse(mf);
    ASSERT_EQ(wmf.records.size(), 2u);
    DibRecord record;
    ASSERT_TRUE(DecodeStretchDib(wmf.records[0], record));
    // The sign is kept: a negative height means that the top row comes first, and dropping it
    // would turn the picture upside down.
    EXPECT_EQ(record.header.biHeight, c.topDown ? -c.rows : c.rows);
    EXPECT_EQ(record.colors.size(), c.colors);
    EXPECT_EQ(record.bits, dib.bits);
    EXPECT_EQ(record.dstWidth, c.width * 2);
    EXPECT_EQ(record.dstHeight, c.rows * 3);
    // The header names the size of the largest record in words. The other record here is the
    // closing one with 3 words, so it must be the DIB record.
    EXPECT_EQ(wmf.maxRecordWords, wmf.records[0].sizeWords);
    // In 16-bit words: 9 for the header, the DIB record, and 3 for the closing record.
    EXPECT_EQ(wmf.sizeWords, 9 + wmf.records[0].sizeWords + 3);
    DeleteMetaFile(mf);
  }
}

// A memory context holding a bitmap of the given depth, filled through StretchDIBits from a 24-bit DIB.
struct SourceSurface {
  HDC screen = nullptr, memory = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previous = nullptr;
  // The palette stays the caller's and must outlive this object. Colours from rgb are 0xRRGGBB,
  // drawn once at the size of the bitmap.
  SourceSurface(int depth, int width, int height, const std::function<uint32_t(int, int)>& rgb,
                HPALETTE palette = nullptr) {
    screen = MoraCreateReferenceDC(96, 96, 1, depth);
    memory = CreateCompatibleDC(screen);
    // A one-bit bitmap is asked for by its exact format; the other depths follow the reference
    // context.
    bitmap = depth == 1 ? CreateBitmap(width, height, 1, 1, nullptr) : CreateCompatibleBitmap(screen, width, height);
    previous = SelectObject(memory, bitmap);
    // Done before drawing, because on a palette device the 24-bit colours are matched to the
    // palette that is selected at that moment.
    if (palette != nullptr) SelectPalette(memory, palette, TRUE);
    SetStretchBltMode(memory, COLORONCOLOR);
    TestDib dib = MakeDib(width, height, 24, {}, rgb);
    StretchDIBits(memory, 0, 0, width, height, 0, 0, width, height, dib.bits.data(), dib.info(), DIB_RGB_COLORS,
                  SRCCOPY);
  }
  // The order matters: the caller's palette and the bitmap are first replaced by what the context
  // may keep, so that the bitmap can be deleted here and the palette by the caller afterwards. The
  // contexts go last.
  ~SourceSurface() {
    SelectPalette(memory, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), TRUE);
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    DeleteDC(screen);
  }
};

TEST_F(Recorder, BitBltStoresTheSourceRectangleAsADib) {
  HPALETTE palette = MakePalette({{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {255, 255, 255, 0}});
  // Red where x + y is a multiple of 3, otherwise green in odd and white in even columns, so
  // neighbouring columns differ and a shift by one pixel is seen.
  auto rgb = [](int x, int y) -> uint32_t { return (x + y) % 3 == 0 ? 0xFF0000 : (x % 2 ? 0x00FF00 : 0xFFFFFF); };
  struct Case {
    int depth;
    // The depth the record must have. Devices of 16 and 32 bits are stored as 24-bit DIBs without
    // a table; the palette depths and one bit are kept as they are.
    int dibBits;
    size_t colors;
  };
  const Case kCases[] = {{1, 1, 2}, {4, 4, 16}, {8, 8, 256}, {16, 24, 0}, {24, 24, 0}, {32, 24, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "device of " << c.depth << " bits");
    SourceSurface source(c.depth, 9, 6, rgb, c.depth == 4 || c.depth == 8 ? palette : nullptr);
    HDC meta = CreateMetaFileA(nullptr);
    ASSERT_TRUE(BitBlt(meta, 5, 7, 4, 3, source.memory, 2, 1, SRCCOPY));
    HMETAFILE mf = CloseMetaFile(meta);
    Wmf wmf = Parse(mf);
    ASSERT_EQ(wmf.records.size(), 2u);
    DibRecord record;
    ASSERT_TRUE(DecodeDibBitBlt(wmf.records[0], record));
    // The source origin in the record is 0, 0 although the call named 2, 1: the DIB holds nothing
    // but the rectangle, so its own corner is the start.
    EXPECT_EQ(
        (std::vector<int32_t>{record.xDst, record.yDst, record.dstWidth, record.dstHeight, record.xSrc, record.ySrc}),
        (std::vector<int32_t>{5, 7, 4, 3, 0, 0}));
    EXPECT_EQ(record.rop, SRCCOPY);
    EXPECT_EQ(record.header.biBitCount, c.dibBits);
    EXPECT_EQ(record.header.biWidth, 4);
    EXPECT_EQ(record.header.biHeight, 3);  // bottom-up
    EXPECT_EQ(record.colors.size(), c.colors);
    if (c.depth == 1) {
      // A one-bit DIB lists black first and white second; with the two swapped, the same bits
      // would draw the negative.
      EXPECT_EQ(record.colors[0].rgbRed + record.colors[0].rgbGreen + record.colors[0].rgbBlue, 0);
      EXPECT_EQ(record.colors[1].rgbRed + record.colors[1].rgbGreen + record.colors[1].rgbBlue, 3 * 255);
    }
    if (c.depth == 4 || c.depth == 8) {
      EXPECT_EQ(record.colors[1].rgbRed, 255);
      EXPECT_EQ(record.colors[2].rgbGreen, 255);
    }
    // The DIB's top row is source row 1, columns 2 to 5; it is stored last.
    size_t stride = ((4 * size_t(c.dibBits) + 31) / 32) * 4;
    // Three rows are stored bottom-up, so the top one has two rows before it. Columns 2 to 5 of
    // source row 1 are red, green, white, red; with one bit only white is 1, so the first byte
    // begins with the bits 0010.
    const uint8_t* top = &record.bits[2 * stride];
    for (int x = 0; x < 4; ++x) {
      uint32_t expected = rgb(2 + x, 1);
      uint32_t drawn;
      if (c.dibBits == 24) {
        drawn = top[3 * x] | (top[3 * x + 1] << 8) | (top[3 * x + 2] << 16);
        // A 16-bit pixel cannot hold 8 bits for each colour, so only the upper five bits of each
        // are compared, on both sides.
        if (c.depth == 16) expected &= 0xF8F8F8, drawn &= 0xF8F8F8;
      } else {
        // Pixels are packed from the high end of a byte: with 4 bits the even column is in the
        // upper half, and with 1 bit column 0 is bit 7.
        uint32_t index = c.dibBits == 8   ? top[x]
                         : c.dibBits == 4 ? (top[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                          : (top[x / 8] >> (7 - x % 8)) & 1;
        const RGBQUAD& q = record.colors[index];
        drawn = (q.rgbRed << 16) | (q.rgbGreen << 8) | q.rgbBlue;
        // Red and green lie nearer black than white.
        if (c.depth == 1) expected = expected == 0xFFFFFF ? 0xFFFFFF : 0;
      }
      EXPECT_EQ(drawn, expected) << "column " << x;
    }
    DeleteMetaFile(mf);
  }
  DeleteObject(palette);
}

// Every pixel of a transferred rectangle, at offsets on and off byte boundaries and widths that end inside a
// byte, is the bitmap's own pixel as GetDIBits reads it, and the bits and bytes past the rectangle in each row
// are 0.
TEST_F(Recorder, BitBltDibsHoldTheRectanglesPixelsAndZeroPadding) {
  HPALETTE palette = MakePalette({{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {255, 255, 255, 0}});
  // 37 pixels do not fill whole bytes with 1 or 4 bits, so even the rectangle that covers the
  // whole bitmap ends inside a byte.
  constexpr int kWidth = 37, kHeight = 5;
  auto rgb = [](int x, int y) -> uint32_t {
    return (x * 7 + y * 3) % 4 == 0 ? 0xFF0000 : ((x + y) % 3 ? 0xFFFFFF : (x % 2 ? 0x00FF00 : 0x000000));
  };
  struct Rectangle {
    int x, y, width, height;
  };
  // With one bit, x = 8 and x = 16 start on a byte, while x = 3 and x = 5 need the bits shifted;
  // the 7 pixels from x = 5 come from two source bytes. The single pixel is the smallest case.
  const Rectangle kRectangles[] = {
      {0, 0, kWidth, kHeight}, {8, 1, 13, 3}, {3, 0, 21, 5}, {5, 2, 7, 2}, {16, 1, 1, 1}};
  for (int depth : {1, 4, 8, 16, 24, 32}) {
    SourceSurface source(depth, kWidth, kHeight, rgb, depth == 4 || depth == 8 ? palette : nullptr);
    // The bitmap as GetDIBits gives it: 32-bit pixels, top row first.
    BITMAPINFO info{};
    // The negative height asks for the top row first, so row y starts at pixel y * kWidth, the
    // order in which the comparison below indexes it.
    info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), kWidth, -kHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<uint32_t> pixels(size_t(kWidth) * kHeight);
    ASSERT_EQ(GetDIBits(source.memory, source.bitmap, 0, kHeight, pixels.data(), &info, DIB_RGB_COLORS), kHeight);
    for (const Rectangle& rect : kRectangles) {
      SCOPED_TRACE(testing::Message() << depth << " bits, " << rect.width << "x" << rect.height << " at " << rect.x
                                      << "," << rect.y);
      HDC meta = CreateMetaFileA(nullptr);
      ASSERT_TRUE(BitBlt(meta, 0, 0, rect.width, rect.height, source.memory, rect.x, rect.y, SRCCOPY));
      HMETAFILE mf = CloseMetaFile(meta);
      Wmf wmf = Parse(mf);
      DeleteMetaFile(mf);
      DibRecord record;
      ASSERT_TRUE(DecodeDibBitBlt(wmf.records.at(0), record));
      const int bits = record.header.biBitCount;
      const size_t stride = ((size_t(rect.width) * size_t(bits) + 31) / 32) * 4;
      for (int r = 0; r < rect.height; ++r) {
        // r counts from the top of the rectangle, but the last stored row is the top one, so the
        // index is turned round.
        const uint8_t* row = &record.bits[size_t(rect.height - 1 - r) * stride];  // bottom-up
        for (int c = 0; c < rect.width; ++c) {
          uint32_t drawn;
          if (bits == 24) {
            drawn = row[3 * c] | (row[3 * c + 1] << 8) | (uint32_t(row[3 * c + 2]) << 16);
          } else {
            const size_t bit = size_t(c) * size_t(bits);
            // Brings the pixel down to the low bits and masks it. Column 10 with 1 bit is in byte
            // 1, shifted by 8 - 1 - 2 = 5; column 1 with 4 bits is in byte 0, shifted by 8 - 4 - 4
            // = 0; with 8 bits the shift is 0.
            const uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
            const RGBQUAD& q = record.colors.at(index);
            drawn = (uint32_t(q.rgbRed) << 16) | (q.rgbGreen << 8) | q.rgbBlue;
          }
          // The top byte of a 32-bit pixel is no part of the colour and is masked off before the
          // comparison.
          ASSERT_EQ(drawn, pixels[size_t(rect.y + r) * kWidth + size_t(rect.x + c)] & 0xFFFFFF)
              << "row " << r << ", column " << c;
        }
        // Padding: the bits after the last pixel in its byte, then the bytes up to the stride.
        const size_t usedBits = size_t(rect.width) * size_t(bits);
        // 13 pixels of 1 bit use 5 bits of byte 1, so the mask 0xFF >> 5 = 7 covers the three bits
        // left over. The stride is 4, and the loop below checks bytes 2 and 3.
        if (usedBits % 8 != 0) {
          EXPECT_EQ(row[usedBits / 8] & (0xFFu >> (usedBits % 8)), 0u) << "row " << r;
        }
        for (size_t k = (usedBits + 7) / 8; k < stride; ++k) {
          EXPECT_EQ(row[k], 0) << "row " << r << ", byte " << k;
        }
      }
    }
  }
  DeleteObject(palette);
}

// A band of no height is still transferred: with the 1 x 1 bitmap that a zero-height request makes, whole.
TEST_F(Recorder, EmptyBitBltCarriesTheWholeSourceBitmap) {
  HDC screen = MoraCreateReferenceDC(96, 96, 1, 32);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP empty = CreateCompatibleBitmap(screen, 8, 0);
  HGDIOBJ previous = SelectObject(memory, empty);
  HDC meta = CreateMetaFileA(nullptr);
  EXPECT_TRUE(BitBlt(meta, 0, 22, 8, 0, memory, 0, 0, SRCCOPY));
  // A raster operation other than SRCCOPY is refused here, and the refusal must leave no trace:
  // the record list below has a single transfer.
  EXPECT_FALSE(BitBlt(meta, 0, 0, 8, 1, memory, 0, 0, 0x00EE0086 /* SRCPAINT */));
  EXPECT_TRUE(BitBlt(meta, 0, 0, 8, 1, memory, 5, 5, SRCCOPY));  // wholly outside the source: nothing
  HMETAFILE mf = CloseMetaFile(meta);
  Wmf wmf = Parse(mf);
  EXPECT_EQ(Functions(wmf), (std::vector<uint16_t>{kMetaDibBitBlt, kMetaEof}));
  DibRecord record;
  ASSERT_TRUE(DecodeDibBitBlt(wmf.records[0], record));
  // The target keeps the height of 0 that was asked for, although the DIB with it has one row: the
  // two sizes are recorded independently.
  EXPECT_EQ((std::vector<int32_t>{record.xDst, record.yDst, record.dstWidth, record.dstHeight}),
            (std::vector<int32_t>{0, 22, 8, 0}));
  EXPECT_EQ((std::vector<int32_t>{record.header.biWidth, record.header.biHeight, record.header.biBitCount}),
            (std::vector<int32_t>{1, 1, 1}));
  // One row of one pixel at 1 bit, padded to the 4 bytes that every DIB row is a multiple of.
  EXPECT_EQ(record.bits.size(), 4u);
  DeleteMetaFile(mf);
  // The old bitmap goes back in first, since a bitmap should not be deleted while a context still
  // has it selected.
  SelectObject(memory, previous);
  DeleteObject(empty);
  DeleteDC(memory);
  DeleteDC(screen);
}

TEST_F(Recorder, MetafileBytesRoundTrip) {
  HDC meta = CreateMetaFileA(nullptr);
  SetWindowExtEx(meta, 3, 4, nullptr);
  HMETAFILE mf = CloseMetaFile(meta);
  std::vector<uint8_t> bytes = MetafileBytes(mf);
  // 18 bytes are the header's 9 words, 10 the window extent record (size in two words, function,
  // two parameters) and 6 the closing record.
  ASSERT_EQ(bytes.size(), 18u + 10 + 6);
  std::vector<uint8_t> partial(10, 0xAA);
  // A buffer smaller than the metafile is filled as far as it goes, and the count copied is
  // returned, not the full size of 34.
  EXPECT_EQ(GetMetaFileBitsEx(mf, 10, partial.data()), 10u);
  EXPECT_TRUE(std::equal(partial.begin(), partial.end(), bytes.begin()));

  HMETAFILE copy = SetMetaFileBitsEx(UINT(bytes.size()), bytes.data());
  ASSERT_NE(copy, nullptr);
  // The copy is made from the test's buffer and has a handle of its own, so it can be deleted
  // while mf stays usable.
  EXPECT_EQ(MetafileBytes(copy), bytes);
  EXPECT_TRUE(DeleteMetaFile(copy));
  EXPECT_FALSE(DeleteMetaFile(copy));
  EXPECT_TRUE(DeleteMetaFile(mf));
  // With a null buffer the call asks for the size; 0 is the answer for a handle that is no longer
  // a metafile.
  EXPECT_EQ(GetMetaFileBitsEx(mf, 0, nullptr), 0u);
}

TEST_F(Recorder, SetMetaFileBitsRefusesBrokenHeaders) {
  HDC meta = CreateMetaFileA(nullptr);
  HMETAFILE mf = CloseMetaFile(meta);
  std::vector<uint8_t> good = MetafileBytes(mf);
  DeleteMetaFile(mf);
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    // The length passed to the call, which may be less than the bytes that are really there.
    size_t size;
  };
  // Each case overwrites one byte of a good header. The recording without calls has 12 words, so a
  // size of 200 is too large and 4 is less than the header's 9. In the last case the byte written
  // equals the old one, and the fault is the length of 17, one short of the header.
  const Case kCases[] = {{"type 3", 0, 3, good.size()},
                         {"header of 8 words", 2, 8, good.size()},
                         {"version 0x0200", 5, 2, good.size()},
                         {"size beyond the bytes", 6, 200, good.size()},
                         {"size below the header", 6, 4, good.size()},
                         {"cut inside the header", 0, 1, 17}};
  for (const Case& c : kCases) {
    std::vector<uint8_t> bytes = good;
    bytes[c.offset] = c.value;
    EXPECT_EQ(SetMetaFileBitsEx(UINT(c.size), bytes.data()), nullptr) << c.name;
  }
  EXPECT_EQ(SetMetaFileBitsEx(UINT(good.size()), nullptr), nullptr);
}

// The read-only view a host may write the metafile from holds exactly the bytes GetMetaFileBitsEx copies.
TEST_F(Recorder, TheViewOfAMetafileIsItsBytes) {
  HDC meta = CreateMetaFileA(nullptr);
  ASSERT_NE(meta, nullptr);
  SetStretchBltMode(meta, COLORONCOLOR);
  SetWindowExtEx(meta, 20, 10, nullptr);
  HMETAFILE mf = CloseMetaFile(meta);
  ASSERT_NE(mf, nullptr);
  std::vector<uint8_t> copied = test::MetafileBytes(mf);
  UINT bytes = 0;
  const BYTE* view = MoraMetaFileBits(mf, &bytes);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(view, view + bytes), copied);
  DeleteMetaFile(mf);
  // Set to something other than 0, so that the check below sees whether a failed call clears the
  // size.
  bytes = 7;
  EXPECT_EQ(MoraMetaFileBits(mf, &bytes), nullptr) << "a deleted metafile has no bytes";
  EXPECT_EQ(bytes, 0u);
}

TEST_F(Recorder, InjectedFailuresReturnNullAndLeaveNothing) {
  // The failure is used up by the first call, which is why the same request succeeds right after
  // it.
  platform::FailNth(FailPoint::CreateMetaFile, 1);
  EXPECT_EQ(CreateMetaFileA(nullptr), nullptr);

  HDC meta = CreateMetaFileA(nullptr);
  ASSERT_NE(meta, nullptr);
  SetStretchBltMode(meta, COLORONCOLOR);
  platform::FailNth(FailPoint::CloseMetaFile, 1);
  EXPECT_EQ(CloseMetaFile(meta), nullptr);
  // The context is still open after a failed close; a second close succeeds with everything recorded.
  HMETAFILE mf = CloseMetaFile(meta);
  ASSERT_NE(mf, nullptr);
  EXPECT_EQ(Functions(Parse(mf)), (std::vector<uint16_t>{kMetaSetStretchBltMode, kMetaEof}));
  DeleteMetaFile(mf);
}

// A band too large for one record is not silently left out: the metafile cannot be closed as complete.
TEST_F(Recorder, ABandItCannotHoldMakesTheCloseFail) {
  HDC meta = CreateMetaFileA(nullptr);
  ASSERT_NE(meta, nullptr);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 40000;
  info.bmiHeader.biHeight = 40000;  // 4.8 GB of 24-bit rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  // Four bytes stand for the 4.8 GB that the header promises, so the refusal has to come from the
  // sizes alone, before a pixel is read. The product also does not fit 32 bits, where it would
  // wrap to about 505 million.
  const uint8_t bits[4] = {};
  EXPECT_EQ(StretchDIBits(meta, 0, 0, 40000, 40000, 0, 0, 40000, 40000, bits, &info, DIB_RGB_COLORS, SRCCOPY), 0);
  EXPECT_EQ(CloseMetaFile(meta), nullptr);
  // The failed close left the context open, so it still has to be deleted here.
  DeleteDC(meta);
}

TEST_F(Recorder, DeletingAnOpenMetafileContextDiscardsTheRecording) {
  HDC meta = CreateMetaFileA(nullptr);
  HPALETTE palette = MakePalette({{1, 2, 3, 0}});
  SelectPalette(meta, palette, TRUE);
  EXPECT_TRUE(DeleteObject(palette));  // still selected: freed with the context
  // The delete reported success, but the object lives on as long as the context has it selected,
  // so its type is still known.
  EXPECT_EQ(GetObjectType(palette), DWORD(OBJ_PAL));
  EXPECT_TRUE(DeleteDC(meta));
  EXPECT_EQ(GetObjectType(palette), 0u);
  EXPECT_EQ(CloseMetaFile(meta), nullptr);
  // Recording to a named file is refused; the other tests pass null and record in memory.
  EXPECT_EQ(CreateMetaFileA("picture.wmf"), nullptr);
}

TEST_F(Recorder, ContextsOnManyThreadsRecordIndependently) {
  constexpr int kThreads = 8;
  // Sized before the threads start and not resized after that: each thread writes its own element,
  // so no lock is needed.
  std::vector<std::vector<uint8_t>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      HPALETTE palette = MakePalette({{uint8_t(t), 0, 0, 0}});
      HDC meta = CreateMetaFileA(nullptr);
      SelectPalette(meta, palette, TRUE);
      for (int i = 0; i < 50; ++i) {
        // The pixel value depends on the thread, the band and the column, so a band that strayed
        // into another thread's recording would not fit.
        TestDib dib = MakeDib(8, 2, 8, std::vector<RGBQUAD>(256), [t, i](int x, int) { return uint32_t(t + i + x); });
        StretchDIBits(meta, 0, i * 2, 8, 2, 0, 0, 8, 2, dib.bits.data(), dib.info(), DIB_RGB_COLORS, SRCCOPY);
      }
      SelectPalette(meta, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), TRUE);
      DeleteObject(palette);
      HMETAFILE mf = CloseMetaFile(meta);
      results[size_t(t)] = MetafileBytes(mf);
      DeleteMetaFile(mf);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    Wmf wmf;
    std::string error;
    ASSERT_TRUE(ParseWmf(results[size_t(t)].data(), results[size_t(t)].size(), wmf, error)) << error;
    // Two records for the thread's palette, 50 bands, two for the stock palette and the closing
    // one make 55.
    ASSERT_EQ(wmf.records.size(), 2u + 50 + 2 + 1);
    EXPECT_EQ(wmf.records[0].params[2] & 0xFF, t);  // this thread's palette
    DibRecord last;
    // The bands start at index 2, so the last one, i = 49, is at 51, and its first pixel is t +
    // 49.
    ASSERT_TRUE(DecodeStretchDib(wmf.records[51], last));
    EXPECT_EQ(last.bits[0], uint8_t(t + 49));
  }
}

// Recordings of many megabytes leave their first block and grow several times, in place or moved; each band
// must come out as it went in, in both a lone recording and two that grow in turn on one thread.
TEST_F(Recorder, RecordingsOfManyMegabytesKeepEveryBand) {
  constexpr int kWidth = 2000, kRows = 50, kBands = 30;  // 300 kB a band, 9 MB a recording
  struct Case {
    const char* name;
    int recordings;
  };
  const Case kCases[] = {{"one recording", 1}, {"two recordings growing in turn", 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestDib dib = MakeDib(kWidth, kRows, 24, {}, [](int, int) { return 0u; });
    std::vector<HDC> metas;
    for (int m = 0; m < c.recordings; ++m) metas.push_back(CreateMetaFileA(nullptr));
    // Band b of recording m holds bytes 7k shifted by its own offset: a band recorded at the wrong place or
    // moved wrongly when the recording grew reads differently.
    std::vector<uint8_t> pattern(dib.bits.size() + 256);
    // The pattern repeats every 256 bytes. The 256 extra bytes at its end let a copy of full band
    // length start at any offset below 256.
    for (size_t k = 0; k < pattern.size(); ++k) pattern[k] = uint8_t(k * 7);
    auto fill = [&](int m, int band) {
      // For up to 30 bands and 2 recordings no two pairs give the same offset: band 1 of recording
      // 0 starts at 13 and band 0 of recording 1 at 101. So any two bands swapped would be
      // noticed.
      std::memcpy(dib.bits.data(), pattern.data() + (band * 13 + m * 101) % 256, dib.bits.size());
    };
    for (int band = 0; band < kBands; ++band) {
      // The recordings take turns band by band, so each has to grow while the other one's memory
      // may be lying in its way.
      for (int m = 0; m < c.recordings; ++m) {
        fill(m, band);
        ASSERT_EQ(StretchDIBits(metas[size_t(m)], 0, band * kRows, kWidth, kRows, 0, 0, kWidth, kRows,
                                dib.bits.data(), dib.info(), DIB_RGB_COLORS, SRCCOPY),
                  kRows);
      }
    }
    for (int m = 0; m < c.recordings; ++m) {
      HMETAFILE mf = CloseMetaFile(metas[size_t(m)]);
      ASSERT_NE(mf, nullptr);
      std::vector<uint8_t> bytes = MetafileBytes(mf);
      // the copy a host makes from these bytes reads the same
      HMETAFILE copy = SetMetaFileBitsEx(UINT(bytes.size()), bytes.data());
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(MetafileBytes(copy), bytes);
      DeleteMetaFile(copy);
      DeleteMetaFile(mf);
      Wmf wmf;
      std::string error;
      ASSERT_TRUE(ParseWmf(bytes.data(), bytes.size(), wmf, error)) << error;
      ASSERT_EQ(wmf.records.size(), size_t(kBands) + 1);
      for (int band = 0; band < kBands; ++band) {
        DibRecord record;
        ASSERT_TRUE(DecodeStretchDib(wmf.records[size_t(band)], record));
        // Builds the expected band anew in the buffer it was recorded from; there is no second
        // copy of the 9 MB to compare with.
        fill(m, band);
        ASSERT_EQ(record.bits, dib.bits) << "recording " << m << ", band " << band;
        EXPECT_EQ(record.yDst, band * kRows);
      }
    }
  }
}

TEST_F(Recorder, AMetafileRecordedWhereADeletedOneLayHoldsOnlyItsOwnBytes) {
  // A recording of some megabytes, of rows that are no whole number of 16-byte blocks (so each band starts at
  // a different alignment), made once in fresh memory and again after larger metafiles of other bytes were
  // recorded and deleted: the two must be the same, byte for byte.
  auto record = [](int width, int bands, uint8_t seed) {
    constexpr int kRows = 40;
    TestDib dib = MakeDib(width, kRows, 24, {}, [](int, int) { return 0u; });
    HDC meta = CreateMetaFileA(nullptr);
    EXPECT_NE(meta, nullptr);
    for (int band = 0; band < bands; ++band) {
      // Overwrites the buffer as raw bytes, row padding included, so that the same arguments give
      // the same recording down to the last byte.
      for (size_t k = 0; k < dib.bits.size(); ++k) dib.bits[k] = uint8_t(k * 31 + band * 7 + seed);
      EXPECT_EQ(StretchDIBits(meta, 0, band * kRows, width, kRows, 0, 0, width, kRows, dib.bits.data(), dib.info(),
                              DIB_RGB_COLORS, SRCCOPY),
                kRows);
    }
    HMETAFILE mf = CloseMetaFile(meta);
    EXPECT_NE(mf, nullptr);
    std::vector<uint8_t> bytes = MetafileBytes(mf);
    DeleteMetaFile(mf);
    return bytes;
  };
  const std::vector<uint8_t> first = record(1999, 30, 1);  // 7.2 MB
  // Makes sure that the recording really is large; a small one would not show what happens to
  // memory that is used again.
  ASSERT_GT(first.size(), size_t{6} << 20);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The result is dropped, as the call is there for what it leaves behind: at least 14 MB of
    // other bytes, recorded and then deleted.
    record(2001, 60 + round, uint8_t(0x55 + round));  // larger, other bytes, deleted again
    std::vector<uint8_t> again = record(1999, 30, 1);
    ASSERT_EQ(again.size(), first.size());
    EXPECT_TRUE(again == first);
  }
}

TEST_F(Recorder, KeptMemoryAfterLargeMetafilesAreDeletedStaysWithinItsBound) {
  // Eight metafiles of 12 MB each, alive at once and then deleted, as after a host's concurrent imports: the
  // recorder may keep some of their mappings for the next recordings, but never more than its bound.
  constexpr size_t kKeptBytesBound = size_t{64} << 20;
  constexpr int kWidth = 4000, kRows = 100, kBands = 10;  // 1.2 MB a band
  TestDib dib = MakeDib(kWidth, kRows, 24, {}, [](int x, int y) { return uint32_t(x * 3 + y); });
  std::vector<HMETAFILE> metafiles;
  for (int m = 0; m < 8; ++m) {
    HDC meta = CreateMetaFileA(nullptr);
    ASSERT_NE(meta, nullptr);
    for (int band = 0; band < kBands; ++band) {
      ASSERT_EQ(StretchDIBits(meta, 0, band * kRows, kWidth, kRows, 0, 0, kWidth, kRows, dib.bits.data(), dib.info(),
                              DIB_RGB_COLORS, SRCCOPY),
                kRows);
    }
    metafiles.push_back(CloseMetaFile(meta));
    ASSERT_NE(metafiles.back(), nullptr);
  }
  for (HMETAFILE mf : metafiles) {
    EXPECT_TRUE(DeleteMetaFile(mf));
    // Checked after every delete, not just at the end. If all mappings were kept, the sixth delete
    // would bring them to 72 MB, above the bound of about 67 MB.
    EXPECT_LE(platform::KeptMappingBytes(), kKeptBytesBound);
  }
  EXPECT_GT(platform::KeptMappingBytes(), 0u) << "some are kept for the next recording";
}

TEST(WmfReader, RefusesEveryTruncationAndNamesTheFault) {
  HDC meta = CreateMetaFileA(nullptr);
  HPALETTE palette = MakePalette({{1, 2, 3, 0}});
  SelectPalette(meta, palette, TRUE);
  SetWindowExtEx(meta, 10, 10, nullptr);
  HMETAFILE mf = CloseMetaFile(meta);
  DeleteObject(palette);
  // Puts a 22-byte placeable header before the stream, so the offsets of the metafile's own header
  // all move by 22.
  std::vector<uint8_t> bytes = WithPlaceableHeader(MetafileBytes(mf), 10, 10, 72);
  DeleteMetaFile(mf);
  Wmf wmf;
  std::string error;
  ASSERT_TRUE(ParseWmf(bytes.data(), bytes.size(), wmf, error)) << error;
  EXPECT_TRUE(wmf.placeable);
  EXPECT_EQ(wmf.right, 10);
  EXPECT_EQ(wmf.inch, 72);
  // Tries each shorter length from 0 up, so that every field is cut once in its middle and once at
  // its edges.
  for (size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(ParseWmf(bytes.data(), size, wmf, error)) << "cut at " << size;
  }
  struct Case {
    const char* name;
    size_t offset;  // in the stream after the placeable header
    uint8_t value;
  };
  // Offset 10 is the number of objects, which a created palette needs to be at least 1; 12 is the
  // size of the largest record; 18 is the size of the first record, right behind the header.
  const Case kCases[] = {{"no object slot for the palette", 10, 0},
                         {"largest record misstated", 12, 4},
                         {"record size beyond the stream", 18, 0x7F}};
  for (const Case& c : kCases) {
    std::vector<uint8_t> broken = bytes;
    broken[22 + c.offset] = c.value;
    EXPECT_FALSE(ParseWmf(broken.data(), broken.size(), wmf, error)) << c.name;
  }
  std::vector<uint8_t> badChecksum = bytes;
  // Bytes 20 and 21 are the placeable header's checksum. One changed bit is enough for a refusal,
  // although the metafile behind it is intact.
  badChecksum[20] ^= 1;
  EXPECT_FALSE(ParseWmf(badChecksum.data(), badChecksum.size(), wmf, error));
}

}  // namespace
}  // namespace mora::test
