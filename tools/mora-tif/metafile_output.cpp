#include "tools/mora-tif/metafile_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/portable/hooks.h"
#include "platform/portable/player.h"

namespace mora::tool {
namespace {

void PutWord(std::vector<uint8_t>& out, uint16_t word) {
  out.push_back(static_cast<uint8_t>(word));
  out.push_back(static_cast<uint8_t>(word >> 8));
}

uint16_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

}  // namespace

std::vector<uint8_t> MetafileBytes(HMETAFILE metafile) {
  UINT size = GetMetaFileBitsEx(metafile, 0, nullptr);
  std::vector<uint8_t> bytes(size);
  if (size != 0) GetMetaFileBitsEx(metafile, size, bytes.data());
  return bytes;
}

std::vector<uint8_t> PlaceableHeader(const RECT& bounds, uint16_t inch) {
  std::vector<uint8_t> header;
  PutWord(header, static_cast<uint16_t>(kPlaceableKey));
  PutWord(header, static_cast<uint16_t>(kPlaceableKey >> 16));
  PutWord(header, 0);  // no metafile handle in a file
  PutWord(header, static_cast<uint16_t>(bounds.left));
  PutWord(header, static_cast<uint16_t>(bounds.top));
  PutWord(header, static_cast<uint16_t>(bounds.right));
  PutWord(header, static_cast<uint16_t>(bounds.bottom));
  PutWord(header, inch);
  PutWord(header, 0);
  PutWord(header, 0);
  uint16_t checksum = 0;
  for (size_t i = 0; i < header.size(); i += 2) checksum ^= WordAt(header, i);
  PutWord(header, checksum);
  return header;
}

std::string ListRecords(const std::vector<uint8_t>& wmf) {
  std::string text;
  constexpr size_t kHeaderBytes = 18;
  if (wmf.size() < kHeaderBytes) return text;
  size_t at = kHeaderBytes;
  char word[16];
  while (at + 6 <= wmf.size()) {
    uint32_t sizeWords = WordAt(wmf, at) | (uint32_t{WordAt(wmf, at + 2)} << 16);
    uint16_t function = WordAt(wmf, at + 4);
    if (sizeWords < 3 || sizeWords > (wmf.size() - at) / 2) break;
    std::snprintf(word, sizeof word, "%04x", function);
    text += word;
    for (size_t i = 3; i < sizeWords; ++i) {
      std::snprintf(word, sizeof word, " %04x", WordAt(wmf, at + 2 * i));
      text += word;
    }
    text += '\n';
    if (function == 0) break;  // META_EOF
    at += size_t{sizeWords} * 2;
  }
  return text;
}

std::vector<uint8_t> PlayToPpm(HMETAFILE metafile, int width, int height, std::vector<uint16_t>& undrawn) {
  std::vector<uint8_t> ppm;
  if (width <= 0 || height <= 0) return ppm;
  HDC screen = MoraCreateReferenceDC(96, 96, 1, 24);
  HDC canvas = CreateCompatibleDC(screen);
  HBITMAP surface = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ previous = SelectObject(canvas, surface);
  PatBlt(canvas, 0, 0, width, height, WHITENESS);
  mora::platform::PlayMetaFileReport(canvas, metafile, &undrawn);
  SelectObject(canvas, previous);

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  size_t stride = (size_t(width) * 3 + 3) & ~size_t{3};
  std::vector<uint8_t> bits(stride * size_t(height));
  GetDIBits(canvas, surface, 0, static_cast<UINT>(height), bits.data(), &info, DIB_RGB_COLORS);
  DeleteObject(surface);
  DeleteDC(canvas);
  DeleteDC(screen);

  std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  ppm.assign(head.begin(), head.end());
  ppm.reserve(ppm.size() + size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = &bits[stride * size_t(y)];
    for (int x = 0; x < width; ++x) {
      ppm.push_back(row[3 * x + 2]);  // the DIB holds blue, green, red
      ppm.push_back(row[3 * x + 1]);
      ppm.push_back(row[3 * x]);
    }
  }
  return ppm;
}

bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  std::string temporary = path + ".partial-XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      close(fd);
      unlink(name.data());
      return false;
    }
    done += size_t(n);
  }
  fchmod(fd, 0644);
  if (close(fd) != 0 || rename(name.data(), path.c_str()) != 0) {
    error = std::strerror(errno);
    unlink(name.data());
    return false;
  }
  return true;
}

}  // namespace mora::tool
