#pragma once
// A text drawn as a QR code with block characters, for a phone's camera to read off a terminal.
// Thread-safe.

#include <string>
#include <string_view>

namespace corvane {

// `text` as a QR code (error correction level M), two rows of modules per line, with a quiet
// zone around it; light modules are drawn as the terminal's foreground, which suits a light text
// on a dark background. Each line ends with a newline. "" when the text cannot be encoded or the
// program was built without a QR code library.
std::string TerminalQr(std::string_view text);

}  // namespace corvane
