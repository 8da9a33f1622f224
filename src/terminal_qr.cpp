/*
 * Encodes text with libqrencode and prints the modules as block characters, packing two module
 * rows into each line because terminal cells are taller than wide. A build without the library
 * gets a stub returning "", the same result as a failed encoding, so callers need one check.
 */
#include "terminal_qr.h"

#include <memory>
#include <string>

#if CORVANE_HAVE_QRENCODE
#include <qrencode.h>
#endif

namespace corvane {

#if CORVANE_HAVE_QRENCODE

namespace {

struct QrDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::string TerminalQr(std::string_view text) {
  std::string input(text);
  std::unique_ptr<QRcode, QrDeleter> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return "";
  constexpr int kQuiet = 2;
  const int width = code->width;
  const int size = width + 2 * kQuiet;
  // Dark modules have their lowest bit set; the quiet zone is light.
  auto light = [&](int row, int col) {
    row -= kQuiet;
    col -= kQuiet;
    if (row < 0 || col < 0 || row >= width || col >= width) return true;
    return (code->data[row * width + col] & 1) == 0;
  };
  std::string out;
  for (int row = 0; row < size; row += 2) {
    for (int col = 0; col < size; ++col) {
      bool top = light(row, col);
      // QR widths are odd, so the last line has no lower row: 21 modules plus the quiet zone make
      // 25 rows and 13 lines.
      bool bottom = row + 1 < size ? light(row + 1, col) : false;
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += '\n';
  }
  return out;
}

#else

std::string TerminalQr(std::string_view) { return ""; }

#endif

}  // namespace corvane
