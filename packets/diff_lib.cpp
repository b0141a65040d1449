#include "diff_lib.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "base/exception.h"
#include "compressed_int.h"

namespace DiffLib {
namespace {

// Every copy goes through one buffer of this size, whatever the command's length.
const uint32_t kCopyBuffer = 2048;

uint16_t ReadWord16(basalt::range_reader<basalt::file_read_win32>& block) {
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
void CopyRange(basalt::sequential_writer<Output>& output, uint32_t length, const Reader& reader,
               uint32_t offset, char* buffer) {
    while (length != 0) {
        uint32_t chunk = std::min(length, kCopyBuffer);
        basalt::read_exact(reader, offset, buffer, chunk);
        output.write(buffer, chunk);
        offset += chunk;
        length -= chunk;
    }
}

template <class Output>
void CopyFromOutputRange(basalt::sequential_writer<Output>& output, const Output& outputFile,
                         uint32_t length, uint32_t offset, char* buffer) {
    uint32_t size = output.position();
    if (offset >= size) throw basalt::exception("Diff file corrupted");
    uint32_t distance = size - offset;
    uint32_t chunk = std::min(length, kCopyBuffer);
    if (distance >= chunk) {
        // Each chunk read lies in the part already written: the distance is at least a chunk.
        CopyRange(output, length, outputFile, offset, buffer);
        return;
    }
    // A short distance repeats its last bytes as a pattern: fill the buffer with whole
    // repetitions once and write it as often as needed, instead of one read per repetition.
    basalt::read_exact(outputFile, offset, buffer, distance);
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
    Restorer(const SourceFile& source, const DiffFile& diff, const OutputFile& output)
        : source_(source), diff_(diff), output_file_(output), output_(output_file_) {}
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;
    ~Restorer() = default;

    void CopyFromSource(uint32_t offset, uint32_t length) override {
        CopyRange(output_, length, source_, offset, buffer_);
    }
    void CopyFromOutput(uint32_t offset, uint32_t length) override {
        CopyFromOutputRange(output_, output_file_, length, offset, buffer_);
    }
    void CopyLiteral(uint32_t offset, uint32_t length) override {
        CopyRange(output_, length, diff_, offset, buffer_);
    }

private:
    const SourceFile& source_;
    const DiffFile& diff_;
    OutputFile output_file_;
    basalt::sequential_writer<OutputFile> output_;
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

    basalt::range_reader<basalt::file_read_win32> block(diff, blockBegin, blockLength);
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
                    IProgressCallback* progress) {
    Restorer<SourceFile, DiffFile, OutputFile> restorer(source, diff, output);
    return ParseDiff(diff, &restorer, progress);
}

template bool RestoreNewFile<basalt::file_read_win32, basalt::file_read_win32, basalt::file_write_win32>(
    const basalt::file_read_win32&, const basalt::file_read_win32&, const basalt::file_write_win32&,
    IProgressCallback*);

}  // namespace DiffLib
