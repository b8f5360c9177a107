// Reading the input log whole into one buffer, to its end whatever its size
// promised (a pipe promises nothing). A large regular file is read in pieces
// on several threads at once; a gzip-compressed input is decompressed as it
// is read. Called from the main thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/mapped_buffer.h"

namespace tvk {

// The input name that means standard input.
constexpr std::string_view StandardInputName = "-";

struct TInputText {
  TMappedBuffer buffer;
  std::size_t length = 0;  // bytes of the buffer that hold the file
};

// Reads the part of the file its size promises in pieces threads at once (0:
// as many as that size calls for), then whatever follows; "-" reads standard
// input. A gzip input gives its decompressed text; other compressed formats
// are refused. Throws TRunError "Cannot open file "<full path>". <system
// text>" or "Cannot read file ..." with the system's text or what is wrong.
TInputText ReadInputFile(const std::string& path, std::size_t pieces = 0);

}  // namespace tvk
