// Reading the input log whole into one buffer, to its end whatever its size
// promised (a pipe promises nothing). A large regular file is read in pieces
// on several threads at once. Called from the main thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/mapped_buffer.h"

namespace tvk {

struct TInputText {
  TMappedBuffer buffer;
  std::size_t length = 0;  // bytes of the buffer that hold the file
};

// Reads the part of the file its size promises in pieces threads at once (0:
// as many as that size calls for), then whatever follows. Throws TRunError
// "Cannot open file "<full path>". <system text>" or "Cannot read file ...".
TInputText ReadInputFile(const std::string& path, std::size_t pieces = 0);

}  // namespace tvk
