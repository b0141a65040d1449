#include "diff_lib.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/exception.h"
#include "compressed_int.h"

namespace DiffLib {
namespace {

// The format's copy step: every command is carried out in pieces of at most this many bytes.
const uint32_t kCopyBuffer = 2048;
// What the files are read and written in. Under Wine a system call costs as much as copying tens
// of kilobytes, so the format's small steps are served from memory instead of one seek, read and
// write each.
const uint32_t kFileBlock = 1 << 20;
// The file objects refuse positions from here on.
const uint64_t kFileLimit = 0x80000000ull;

// The refusal the file objects give for a position they cannot reach, also for bytes that happen
// to lie in memory already, so that the results do not depend on what was read before.
void CheckReachable(uint64_t offset) {
    if (offset >= kFileLimit) throw std::runtime_error("can't seek");
}

// Exact reads at any offset of a file that does not change, through one block held in memory.
// Reads that go on where the last ones left off are served by ever larger reads, up to
// kFileBlock; a jump elsewhere starts small again, so that a diff which hops about the source
// does not read a whole block for every command.
template <class File>
class CachedReader {
public:
    explicit CachedReader(const File& file) : file_(file) {}

    // The count bytes at offset, valid until the next call; "read beyond EOF" where the file
    // ends first. Bytes from end on are never kept: they may still change.
    const char* Read(uint32_t offset, uint32_t count, uint64_t end = ~0ull) {
        CheckReachable(offset);
        if (offset < begin_ || static_cast<uint64_t>(offset) + count > static_cast<uint64_t>(begin_) + size_) {
            if (!data_) data_.reset(new char[kFileBlock]);
            const bool onward = offset >= begin_ && offset <= static_cast<uint64_t>(begin_) + size_;
            read_size_ = onward ? std::min(read_size_ * 2, kFileBlock) : kFirstRead;
            size_ = 0;  // stays empty if the read throws
            uint32_t got = file_.read_at(offset, data_.get(), read_size_);
            begin_ = offset;
            size_ = static_cast<uint32_t>(std::min<uint64_t>(got, end > offset ? end - offset : 0));
            if (size_ < count) throw std::runtime_error("read beyond EOF");
        }
        return data_.get() + (offset - begin_);
    }

private:
    static const uint32_t kFirstRead = 64 * 1024;

    const File& file_;
    std::unique_ptr<char[]> data_;
    uint32_t begin_ = 0;
    uint32_t size_ = 0;
    uint32_t read_size_ = kFirstRead;
};

// The command block: basalt::range_reader's exact reads inside the window, served from memory.
class BlockReader {
public:
    BlockReader(const basalt::file_read_win32& file, uint32_t begin, uint32_t length)
        : file_(file), begin_(begin), length_(length), data_(new char[std::min(length, kFileBlock)]) {}

    uint32_t read(void* buffer, uint32_t count) {
        uint32_t left = length_ - position_;
        uint32_t n = std::min(count, left);
        if (n != 0) {
            uint64_t at = static_cast<uint64_t>(begin_) + position_;
            // A window that wraps past 4 GiB would silently read from the file's start.
            if (at > 0xFFFFFFFFull) throw std::runtime_error("can't seek");
            CheckReachable(at);
        }
        uint32_t got = 0;
        while (got < n) {
            if (cached_ == used_) {
                used_ = 0;
                cached_ = file_.read_at(begin_ + position_, data_.get(), std::min(left, kFileBlock));
                if (cached_ == 0) break;
            }
            uint32_t k = std::min(n - got, cached_ - used_);
            std::memcpy(static_cast<char*>(buffer) + got, data_.get() + used_, k);
            used_ += k;
            got += k;
            position_ += k;
            left -= k;
        }
        if (got < count) throw std::runtime_error("read beyond EOF");
        return count;
    }
    uint32_t position() const { return position_; }

private:
    const basalt::file_read_win32& file_;
    uint32_t begin_;
    uint32_t length_;
    uint32_t position_ = 0;
    std::unique_ptr<char[]> data_;
    uint32_t cached_ = 0;  // bytes in data_, read from the window at position_ - used_
    uint32_t used_ = 0;
};

// basalt::sequential_writer's exact writes from offset 0, gathered into blocks. Bytes already
// written can be read back, also while they still wait in memory.
template <class File>
class BufferedWriter {
public:
    BufferedWriter(const File& file, uint64_t limit)
        : file_(file), back_(file_), data_(new char[kFileBlock]), limit_(limit) {}

    void write(const char* data, uint32_t count) {
        if (static_cast<uint64_t>(position()) + count > limit_) throw basalt::exception("Restored file too large");
        // A write the file objects could not place fails here, as it would have unbuffered.
        if (static_cast<uint64_t>(flushed_) + pending_ >= kFileLimit) {
            Flush();
            CheckReachable(static_cast<uint64_t>(flushed_));
        }
        if (pending_ + count > kFileBlock) Flush();
        std::memcpy(data_.get() + pending_, data, count);
        pending_ += count;
    }
    uint32_t position() const { return flushed_ + pending_; }

    // count bytes at offset, which lie below position().
    void ReadBack(uint32_t offset, char* buffer, uint32_t count) {
        if (offset < flushed_) {
            uint32_t n = std::min(count, flushed_ - offset);
            // The file below flushed_ never changes again, so what the reader holds stays true.
            std::memcpy(buffer, back_.Read(offset, n, flushed_), n);
            offset += n;
            buffer += n;
            count -= n;
        }
        std::memcpy(buffer, data_.get() + (offset - flushed_), count);
    }

    void Flush() {
        if (pending_ == 0) return;
        uint32_t written = file_.write_at(flushed_, data_.get(), pending_);
        flushed_ += written;
        pending_ -= written;
        if (pending_ != 0) throw std::runtime_error("can't write data");
    }

private:
    File file_;
    CachedReader<File> back_;
    std::unique_ptr<char[]> data_;
    uint64_t limit_;
    uint32_t flushed_ = 0;
    uint32_t pending_ = 0;
};

uint16_t ReadWord16(BlockReader& block) {
    uint8_t bytes[2];
    block.read(bytes, 2);
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint64_t FileSize(const basalt::file_read_win32& file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.handle(), &size)) throw std::runtime_error("can't read data");
    return static_cast<uint64_t>(size.QuadPart);
}

// MulDiv(position, 100, length): the product rounded to the nearest integer.
int Percent(uint32_t position, uint32_t length) {
    return static_cast<int>((static_cast<uint64_t>(position) * 200 + length) / (2ull * length));
}

template <class Reader, class Output>
void CopyRange(Output& output, uint32_t length, Reader& reader, uint32_t offset) {
    while (length != 0) {
        uint32_t chunk = std::min(length, kCopyBuffer);
        output.write(reader.Read(offset, chunk), chunk);
        offset += chunk;
        length -= chunk;
    }
}

template <class Output>
void CopyFromOutputRange(Output& output, uint32_t length, uint32_t offset, char* buffer) {
    uint32_t size = output.position();
    if (offset >= size) throw basalt::exception("Diff file corrupted");
    uint32_t distance = size - offset;
    uint32_t chunk = std::min(length, kCopyBuffer);
    if (distance >= chunk) {
        // Each chunk read lies in the part already written: the distance is at least a chunk.
        while (length != 0) {
            uint32_t n = std::min(length, kCopyBuffer);
            output.ReadBack(offset, buffer, n);
            output.write(buffer, n);
            offset += n;
            length -= n;
        }
        return;
    }
    // A short distance repeats its last bytes as a pattern: fill the buffer with whole
    // repetitions once and write it as often as needed, instead of one read per repetition.
    output.ReadBack(offset, buffer, distance);
    uint32_t filled = distance * (chunk / distance);
    for (uint32_t have = distance; have < filled;) {
        uint32_t n = std::min(have, filled - have);
        std::memcpy(buffer + have, buffer, n);
        have += n;
    }
    while (length != 0) {
        uint32_t n = std::min(length, filled);
        output.write(buffer, n);
        length -= n;
    }
}

template <class SourceFile, class DiffFile, class OutputFile>
class Restorer : public IDiffParserResultCallback {
public:
    Restorer(const SourceFile& source, const DiffFile& diff, const OutputFile& output, uint64_t maxOutput)
        : source_(source), literals_(diff), output_(output, maxOutput) {}
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;
    ~Restorer() = default;

    void CopyFromSource(uint32_t offset, uint32_t length) override { CopyRange(output_, length, source_, offset); }
    void CopyFromOutput(uint32_t offset, uint32_t length) override {
        CopyFromOutputRange(output_, length, offset, buffer_);
    }
    void CopyLiteral(uint32_t offset, uint32_t length) override { CopyRange(output_, length, literals_, offset); }

    // What the commands before a stop or a failure wrote stays in the file.
    void Flush() { output_.Flush(); }

private:
    CachedReader<SourceFile> source_;
    CachedReader<DiffFile> literals_;
    BufferedWriter<OutputFile> output_;
    char buffer_[kCopyBuffer];
};

}  // namespace

bool ParseDiff(const basalt::file_read_win32& diff, IDiffParserResultCallback* result,
               IProgressCallback* progress) {
    if (!result) throw basalt::exception("invalid result callback");
    char magic[5];
    basalt::read_exact(diff, 0, magic, 5);
    if (std::memcmp(magic, "$DF3$", 5) != 0) throw basalt::exception("Invalid diff file format");

    basalt::sequential_reader<basalt::file_read_win32> reader(diff);
    reader.read(magic, 5);  // the cursor has no seek: step over the magic
    const uint32_t blockLength = ReadCompressedUInt(reader);
    const uint32_t blockBegin = reader.position();

    // 64-bit arithmetic throughout: a diff over 4 GiB must not wrap into a "valid" layout.
    const uint64_t fileSize = FileSize(diff);
    if (blockLength > fileSize - blockBegin) throw basalt::exception("Invalid diff file");

    BlockReader block(diff, blockBegin, blockLength);
    uint64_t literal = static_cast<uint64_t>(blockBegin) + blockLength;
    while (block.position() != blockLength) {
        if (progress && !progress->OnProgress(Percent(block.position(), blockLength))) return false;
        uint16_t word = ReadWord16(block);
        if (!(word & 0x8000)) {
            uint32_t offset = ReadCompressedUInt(block);
            result->CopyFromSource(offset, word & 0x7FFF);
        } else if (word & 0x4000) {
            uint32_t offset = ReadCompressedUInt(block);
            result->CopyFromOutput(offset, word & 0x3FFF);
        } else {
            uint32_t length = word & 0x3FFF;
            if (literal + length > fileSize) throw basalt::exception("Invalid diff file");
            // The file objects take 32-bit offsets; a cut offset would read the wrong bytes.
            if (literal > 0xFFFFFFFFull) throw std::runtime_error("can't seek");
            result->CopyLiteral(static_cast<uint32_t>(literal), length);
            literal += length;
        }
    }
    if (literal != fileSize) throw basalt::exception("Invalid diff file");
    return true;
}

template <class SourceFile, class DiffFile, class OutputFile>
bool RestoreNewFile(const SourceFile& source, const DiffFile& diff, const OutputFile& output,
                    IProgressCallback* progress, uint64_t maxOutput) {
    std::unique_ptr<Restorer<SourceFile, DiffFile, OutputFile>> restorer(
        new Restorer<SourceFile, DiffFile, OutputFile>(source, diff, output, maxOutput));
    bool complete;
    try {
        complete = ParseDiff(diff, restorer.get(), progress);
    } catch (...) {
        try {
            restorer->Flush();
        } catch (const std::exception&) {
            // The first failure is the one to report.
        }
        throw;
    }
    restorer->Flush();
    return complete;
}

template bool RestoreNewFile<basalt::file_read_win32, basalt::file_read_win32, basalt::file_write_win32>(
    const basalt::file_read_win32&, const basalt::file_read_win32&, const basalt::file_write_win32&,
    IProgressCallback*, uint64_t);

}  // namespace DiffLib
