#include "log/log_source.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/file_system.h"
#include "base/memory_limits.h"
#include "base/run_error.h"
#include "log/compression.h"

namespace tvk {
namespace {

// A pipe's bytes beyond this stay in memory only when asked.
constexpr std::size_t MaxHeldBytes = std::size_t{256} << 20;
// The scratch file leaves its file system at least this much free, and at
// least a tenth of its size: an endless input (/dev/zero) fails long before
// a shared disk is full.
constexpr std::uint64_t ScratchReserveBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t ScratchReserveParts = 10;
constexpr std::size_t CompressedChunkBytes = std::size_t{1} << 20;

[[noreturn]] void ThrowReadError(const std::string& shown, std::string_view reason) {
  std::string message = "Cannot read file \"";
  message.append(shown).append("\". ").append(reason);
  throw TRunError(message);
}

[[noreturn]] void ThrowReadError(const std::string& shown, std::error_code error) {
  ThrowReadError(shown, SystemErrorText(error));
}

[[noreturn]] void ThrowChanged(const std::string& shown, std::string_view how) {
  ThrowReadError(shown,
                 std::string("The log changed while it was read (") + std::string(how) + ")");
}

// The raw bytes of the input, before any decompression, readable from the
// start more than once.
class TRawInput {
 public:
  explicit TRawInput(std::string shown) : shown_(std::move(shown)) {}
  virtual ~TRawInput() = default;
  virtual void Rewind() = 0;
  virtual std::size_t Read(char* into, std::size_t room) = 0;
  virtual std::size_t ReadAt(char* into, std::size_t count, std::uint64_t offset) const = 0;
  // The first count bytes (fewer in a shorter input), without moving a reading.
  virtual std::string Peek(std::size_t count) = 0;
  virtual std::optional<std::uint64_t> Size() const = 0;
  virtual std::optional<std::uint64_t> StartReadingAtOffsets() = 0;
  virtual void CheckUnchanged() const {}
  virtual std::optional<TFileState> FileRead() const { return std::nullopt; }
  virtual bool MayChangeBetweenReadings() const { return false; }
  const std::string& Shown() const { return shown_; }

 private:
  const std::string shown_;
};

// A regular file, read at offsets from where it stood when opened (standard
// input may stand past its start). The first reading goes to the end of the
// file; later ones read as many bytes and fail on fewer.
class TFileInput : public TRawInput {
 public:
  TFileInput(TReadableFile file, std::string shown, std::string path)
      : TRawInput(std::move(shown)),
        file_(std::move(file)),
        path_(std::move(path)),
        base_(file_.Position()) {}

  void Rewind() override {
    if (!length_ && position_ > 0)
      ThrowReadError(Shown(), "Internal error: a reading left unfinished");
    position_ = 0;
  }

  std::size_t Read(char* into, std::size_t room) override {
    if (length_)
      room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *length_ - position_));
    if (room == 0) return 0;
    const TReadableFile::TRead read = file_.ReadAt(into, room, base_ + position_);
    if (read.error) ThrowReadError(Shown(), read.error);
    position_ += read.got;
    if (read.got == 0) {
      if (length_) ThrowChanged(Shown(), "it was shortened");
      EndFirstReading();
    }
    return read.got;
  }

  std::size_t ReadAt(char* into, std::size_t count, std::uint64_t offset) const override {
    const TReadableFile::TRead read = file_.ReadAt(into, count, base_ + offset);
    if (read.error) ThrowReadError(Shown(), read.error);
    return read.got;
  }

  std::string Peek(std::size_t count) override {
    std::string first(count, '\0');
    first.resize(ReadAt(first.data(), count, 0));
    return first;
  }

  std::optional<std::uint64_t> Size() const override {
    if (length_) return length_;
    const std::optional<TFileState> state = file_.State();
    if (!state || state->size < base_) return std::nullopt;
    return state->size - base_;
  }

  std::optional<std::uint64_t> StartReadingAtOffsets() override {
    if (!length_) {
      atFirstEnd_ = file_.State();
      if (!atFirstEnd_ || atFirstEnd_->size < base_) return std::nullopt;
      length_ = atFirstEnd_->size - base_;
    }
    position_ = 0;
    return length_;
  }

  // Replaced: the path names another file now. Shortened: fewer bytes than
  // read, or than the file had when the first reading ended. Rewritten: as
  // long as then, but written since.
  void CheckUnchanged() const override {
    const std::optional<TFileState> now = file_.State();
    if (!now || !atFirstEnd_) return;
    if (!path_.empty()) {
      const std::optional<TFileState> named = PathState(path_);
      if (!named || named->device != now->device || named->inode != now->inode) {
        ThrowChanged(Shown(), "another file took its name");
      }
    }
    if (now->size < base_ + *length_ || now->size < atFirstEnd_->size) {
      ThrowChanged(Shown(), "it was shortened");
    }
    if (now->size == atFirstEnd_->size && now->modified != atFirstEnd_->modified) {
      ThrowChanged(Shown(), "it was written over");
    }
  }

  std::optional<TFileState> FileRead() const override {
    if (!length_ || !atFirstEnd_) return std::nullopt;
    TFileState read = *atFirstEnd_;
    read.size = base_ + *length_;
    return read;
  }

  bool MayChangeBetweenReadings() const override { return true; }

 private:
  void EndFirstReading() {
    length_ = position_;
    atFirstEnd_ = file_.State();
  }

  TReadableFile file_;
  const std::string path_;  // empty for standard input
  const std::uint64_t base_;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> length_;  // once the first reading has ended
  std::optional<TFileState> atFirstEnd_;
};

// What a stream's first reading gave, for the readings after it: in memory
// up to a budget, the rest in a scratch file.
class TSpill {
 public:
  TSpill(std::size_t memoryBytes, const std::string& shown)
      : memoryBytes_(memoryBytes), shown_(shown) {}

  std::uint64_t Size() const { return held_.size() + fileBytes_; }

  void Append(std::string_view bytes) {
    const std::size_t toMemory =
        std::min(bytes.size(), memoryBytes_ - std::min(memoryBytes_, held_.size()));
    if (fileBytes_ == 0 && toMemory > 0) {
      // The whole budget at once: growing by doubling would need half as
      // much again while it copies. Untouched room costs no memory.
      if (held_.capacity() < memoryBytes_) held_.reserve(memoryBytes_);
      held_.insert(held_.end(), bytes.begin(),
                   bytes.begin() + static_cast<std::ptrdiff_t>(toMemory));
      bytes.remove_prefix(toMemory);
    }
    if (!bytes.empty()) AppendToScratch(bytes);
  }

  std::size_t ReadAt(char* into, std::size_t count, std::uint64_t offset) const {
    std::size_t got = 0;
    if (offset < held_.size()) {
      got = std::min<std::size_t>(count, held_.size() - static_cast<std::size_t>(offset));
      std::memcpy(into, held_.data() + offset, got);
    }
    if (got < count && scratch_ && offset + got < Size()) {
      const TReadableFile::TRead read =
          scratch_->ReadAt(into + got, count - got, offset + got - held_.size());
      if (read.error) ThrowScratchError(read.error);
      got += read.got;
    }
    return got;
  }

 private:
  void AppendToScratch(std::string_view bytes) {
    if (!scratch_) {
      std::error_code error;
      scratch_.emplace(error);
      if (error) ThrowScratchError(error);
      SetScratchLimit();
    }
    if (fileBytes_ + bytes.size() > scratchLimit_) ThrowScratchError(limitReason_);
    if (const std::error_code error = scratch_->Append(bytes)) ThrowScratchError(error);
    fileBytes_ += bytes.size();
  }

  // What the copy may take: the disk keeps a margin free; a folder in
  // memory (tmpfs) inside a memory cgroup is charged to the cgroup, so it
  // takes no more than half of what the cgroup leaves, the rest being for
  // the run itself.
  void SetScratchLimit() {
    const TScratchFile::TSpace space = TScratchFile::Space();
    const std::uint64_t reserve = std::max(ScratchReserveBytes, space.total / ScratchReserveParts);
    scratchLimit_ = space.free - std::min(space.free, reserve);
    limitReason_ = SystemErrorText(std::make_error_code(std::errc::no_space_on_device)) +
                   ": the copy leaves at least 1 GiB and 10 % of the folder's disk free";
    if (!space.inMemory) return;
    if (const std::optional<TMemoryLimit> cgroup = CgroupMemoryLimit()) {
      const std::uint64_t inMemory = cgroup->left / 2;
      if (inMemory < scratchLimit_) {
        scratchLimit_ = inMemory;
        limitReason_ = "The folder is in memory (tmpfs), and the memory limit (" +
                       MebibytesText(cgroup->limit) + ") leaves no room for the copy";
      }
    }
  }

  [[noreturn]] void ThrowScratchError(std::error_code error) const {
    ThrowScratchError(SystemErrorText(error));
  }

  [[noreturn]] void ThrowScratchError(const std::string& reason) const {
    ThrowReadError(shown_, "Cannot write its copy in the temporary folder \"" +
                               TScratchFile::Folder() + "\". " + reason);
  }

  const std::size_t memoryBytes_;
  const std::string shown_;
  std::vector<char> held_;
  std::optional<TScratchFile> scratch_;
  std::uint64_t scratchLimit_ = 0;
  std::string limitReason_;  // why scratchLimit_ is where it is
  std::uint64_t fileBytes_ = 0;
};

// A pipe, a terminal or a device: the first reading takes its bytes as they
// come and keeps them, and every later reading reads what was kept.
class TStreamInput : public TRawInput {
 public:
  TStreamInput(TReadableFile file, std::string shown, std::size_t memoryBytes)
      : TRawInput(shown), file_(std::move(file)), spill_(memoryBytes, shown) {}

  void Rewind() override {
    if (!ended_ && position_ > 0)
      ThrowReadError(Shown(), "Internal error: a reading left unfinished");
    position_ = 0;
  }

  std::size_t Read(char* into, std::size_t room) override {
    if (position_ < spill_.Size()) {
      const std::size_t got = spill_.ReadAt(into, room, position_);
      position_ += got;
      return got;
    }
    if (ended_ || room == 0) return 0;
    const std::size_t got = ReadStream(into, room);
    position_ += got;
    return got;
  }

  std::size_t ReadAt(char* into, std::size_t count, std::uint64_t offset) const override {
    return spill_.ReadAt(into, count, offset);
  }

  std::string Peek(std::size_t count) override {
    std::vector<char> chunk(count);
    while (!ended_ && spill_.Size() < count) ReadStream(chunk.data(), count - spill_.Size());
    std::string first(std::min<std::uint64_t>(count, spill_.Size()), '\0');
    spill_.ReadAt(first.data(), first.size(), 0);
    return first;
  }

  std::optional<std::uint64_t> Size() const override {
    if (ended_) return spill_.Size();
    return std::nullopt;
  }

  // Once the stream has ended, what was kept can be read at offsets.
  std::optional<std::uint64_t> StartReadingAtOffsets() override {
    if (!ended_) return std::nullopt;
    position_ = 0;
    return spill_.Size();
  }

 private:
  // Reads on from the stream into into, keeping what came.
  std::size_t ReadStream(char* into, std::size_t room) {
    const TReadableFile::TRead read = file_.ReadNext(into, room);
    if (read.error) ThrowReadError(Shown(), read.error);
    if (read.got == 0) {
      ended_ = true;
      return 0;
    }
    spill_.Append(std::string_view(into, read.got));
    return read.got;
  }

  TReadableFile file_;
  TSpill spill_;
  std::uint64_t position_ = 0;
  bool ended_ = false;
};

// Bytes in memory, for tests.
class TTextInput : public TRawInput {
 public:
  explicit TTextInput(std::string text) : TRawInput("(text)"), text_(std::move(text)) {}
  void Rewind() override { position_ = 0; }
  std::size_t Read(char* into, std::size_t room) override {
    const std::size_t got = ReadAt(into, room, position_);
    position_ += got;
    return got;
  }
  std::size_t ReadAt(char* into, std::size_t count, std::uint64_t offset) const override {
    if (offset >= text_.size()) return 0;
    const std::size_t got =
        std::min<std::size_t>(count, text_.size() - static_cast<std::size_t>(offset));
    std::memcpy(into, text_.data() + offset, got);
    return got;
  }
  std::string Peek(std::size_t count) override { return text_.substr(0, count); }
  std::optional<std::uint64_t> Size() const override { return text_.size(); }
  std::optional<std::uint64_t> StartReadingAtOffsets() override { return text_.size(); }

 private:
  const std::string text_;
  std::size_t position_ = 0;
};

// Text as it is in the input.
class TPlainSource : public TLogSource {
 public:
  explicit TPlainSource(std::unique_ptr<TRawInput> raw) : raw_(std::move(raw)) {}
  void Rewind() override { raw_->Rewind(); }
  std::size_t Read(char* into, std::size_t room) override { return raw_->Read(into, room); }
  std::size_t ReadAt(char* into, std::size_t count, std::uint64_t offset) const override {
    return raw_->ReadAt(into, count, offset);
  }
  bool ReadsAtOffsets() const override { return true; }
  std::optional<std::uint64_t> StartReadingAtOffsets() override {
    return raw_->StartReadingAtOffsets();
  }
  std::optional<std::uint64_t> Size() const override { return raw_->Size(); }
  void CheckUnchanged() const override { raw_->CheckUnchanged(); }
  std::optional<TFileState> FileRead() const override { return raw_->FileRead(); }
  bool MayChangeBetweenReadings() const override { return raw_->MayChangeBetweenReadings(); }
  const std::string& Shown() const override { return raw_->Shown(); }

 private:
  std::unique_ptr<TRawInput> raw_;
};

// Decompresses the raw input as it is read (gzip, xz, bzip2 or zstd); every
// reading decompresses it anew.
class TCompressedSource : public TLogSource {
 public:
  TCompressedSource(std::unique_ptr<TRawInput> raw, TInputFormat format)
      : raw_(std::move(raw)),
        format_(format),
        chunk_(CompressedChunkBytes),
        decoder_(MakeDecompressor(format)) {}

  void Rewind() override {
    raw_->Rewind();
    decoder_ = MakeDecompressor(format_);
    pending_ = {};
    rawEnded_ = false;
    position_ = 0;
  }

  std::size_t Read(char* into, std::size_t room) override {
    const std::size_t got = Decode(
        *decoder_, pending_, rawEnded_, chunk_,
        [this](char* to, std::size_t n) { return raw_->Read(to, n); }, into, room);
    position_ += got;
    if (got == 0 && !length_) length_ = position_;
    return got;
  }

  // Decompresses from the start up to offset, then the bytes asked for.
  std::size_t ReadAt(char* into, std::size_t count, std::uint64_t offset) const override {
    const std::unique_ptr<TDecompressor> decoder = MakeDecompressor(format_);
    std::string_view pending;
    bool rawEnded = false;
    std::vector<char> chunk(CompressedChunkBytes);
    std::vector<char> skipped(CompressedChunkBytes);
    std::uint64_t rawAt = 0;
    const auto readRaw = [&](char* to, std::size_t n) {
      const std::size_t got = raw_->ReadAt(to, n, rawAt);
      rawAt += got;
      return got;
    };
    for (std::uint64_t at = 0; at < offset;) {
      const std::size_t room =
          static_cast<std::size_t>(std::min<std::uint64_t>(skipped.size(), offset - at));
      const std::size_t got =
          Decode(*decoder, pending, rawEnded, chunk, readRaw, skipped.data(), room);
      if (got == 0) return 0;
      at += got;
    }
    std::size_t done = 0;
    while (done < count) {
      const std::size_t got =
          Decode(*decoder, pending, rawEnded, chunk, readRaw, into + done, count - done);
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  bool ReadsAtOffsets() const override { return false; }
  std::optional<std::uint64_t> StartReadingAtOffsets() override { return std::nullopt; }
  std::optional<std::uint64_t> Size() const override { return length_; }
  void CheckUnchanged() const override { raw_->CheckUnchanged(); }
  std::optional<TFileState> FileRead() const override { return raw_->FileRead(); }
  bool MayChangeBetweenReadings() const override { return raw_->MayChangeBetweenReadings(); }
  const std::string& Shown() const override { return raw_->Shown(); }

 private:
  // Decompressed bytes into into, at most room; 0 at the end of the input.
  // Once the raw input has ended the decoder still gives what it holds (a
  // decoder may take the last bytes before the output had room for all
  // they make); then it must be at a member's end.
  template <class ReadRaw>
  std::size_t Decode(TDecompressor& decoder, std::string_view& pending, bool& rawEnded,
                     std::vector<char>& chunk, const ReadRaw& readRaw, char* into,
                     std::size_t room) const {
    try {
      while (room > 0) {
        if (pending.empty() && !rawEnded) {
          const std::size_t got = readRaw(chunk.data(), chunk.size());
          rawEnded = got == 0;
          pending = std::string_view(chunk.data(), got);
        }
        const TDecompressor::TStep step = decoder.Step(pending, into, room);
        pending.remove_prefix(step.consumed);
        if (step.produced > 0) return step.produced;
        if (rawEnded) {
          decoder.Finish();
          return 0;
        }
      }
    } catch (const TCompressedDataError& failure) {
      ThrowReadError(Shown(), failure.what());
    }
    return 0;
  }

  std::unique_ptr<TRawInput> raw_;
  const TInputFormat format_;
  std::vector<char> chunk_;
  std::unique_ptr<TDecompressor> decoder_;
  std::string_view pending_;
  bool rawEnded_ = false;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> length_;
};

std::size_t HeldBudget(const TSourceLimits& limits) {
  if (limits.memoryBytes > 0) return limits.memoryBytes;
  return std::min(AvailableMemory() / 4, MaxHeldBytes);
}

std::unique_ptr<TLogSource> WithFormat(std::unique_ptr<TRawInput> raw) {
  const TInputFormat format = FormatOf(raw->Peek(FormatMarkBytes));
  switch (format) {
    case TInputFormat::Text:
      return std::make_unique<TPlainSource>(std::move(raw));
    case TInputFormat::Gzip:
    case TInputFormat::Xz:
    case TInputFormat::Bzip2:
    case TInputFormat::Zstd:
      return std::make_unique<TCompressedSource>(std::move(raw), format);
    default: {
      std::string reason = "The input is ";
      reason.append(FormatName(format)).append("-compressed; decompress it first");
      ThrowReadError(raw->Shown(), reason);
    }
  }
}

}  // namespace

std::unique_ptr<TLogSource> TLogSource::Open(const std::string& path, const TSourceLimits& limits) {
  const bool standardInput = path == StandardInputName;
  const std::string shown = standardInput ? path : FullPath(path);
  std::error_code error;
  TReadableFile file = standardInput ? TReadableFile::StandardInput() : TReadableFile(path, error);
  if (error) ThrowFileError("Cannot open file", path, error);
  // A regular file of no size may still have content (/proc's files), and
  // content that differs from one reading to the next; a file of sysfs says
  // 4096 and gives fewer bytes: such files are kept as read, as a pipe's is.
  const std::optional<TFileState> state = file.State();
  if (state && state->regular && !state->pseudo && state->size > file.Position()) {
    return WithFormat(
        std::make_unique<TFileInput>(std::move(file), shown, standardInput ? "" : path));
  }
  return WithFormat(std::make_unique<TStreamInput>(std::move(file), shown, HeldBudget(limits)));
}

std::unique_ptr<TLogSource> TLogSource::FromText(std::string text) {
  return std::make_unique<TPlainSource>(std::make_unique<TTextInput>(std::move(text)));
}

}  // namespace tvk
