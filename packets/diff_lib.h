// "$DF3$" diffs: rebuild a new file from an old one (the source) and a diff.
//
// Layout: the magic "$DF3$", the length L of the command block as a compressed integer, the
// command block, then the literal data up to the end of the file. Each command is a 16-bit
// little-endian word W:
//   bit 15 clear        copy W & 0x7FFF bytes of the source at the offset that follows
//   bits 15, 14 set     copy W & 0x3FFF bytes of the output itself at the offset that follows
//                       (byte by byte: a distance shorter than the length repeats a pattern)
//   bit 15 set, 14 clear  append the next W & 0x3FFF bytes of the literal data
// Offsets are compressed integers; every literal byte must be used, none may be missing.
#pragma once
#include <cstdint>

#include "basalt/file.h"

namespace DiffLib {

// One call per command, in diff order. Objects are never deleted through this interface.
class IDiffParserResultCallback {
public:
    virtual void CopyFromSource(uint32_t offset, uint32_t length) = 0;
    virtual void CopyFromOutput(uint32_t offset, uint32_t length) = 0;
    // offset: where the literal bytes lie in the diff file.
    virtual void CopyLiteral(uint32_t offset, uint32_t length) = 0;

protected:
    ~IDiffParserResultCallback() = default;
};

class IProgressCallback {
public:
    // percent of the command block read so far; false asks the restore to stop.
    virtual bool OnProgress(int percent) = 0;

protected:
    ~IProgressCallback() = default;
};

// Validates the diff and hands every command to result. Returns false when progress asked to
// stop, true when the whole diff was read. Throws basalt::exception ("invalid result callback",
// "Invalid diff file format", "Invalid diff file") or the file layer's and the compressed-integer
// reader's standard exceptions.
bool ParseDiff(const basalt::file_read_win32& diff, IDiffParserResultCallback* result,
               IProgressCallback* progress);

// Writes the new file into output from its offset 0; output must be open for reading too,
// since copies from the output read it back. Besides ParseDiff's exceptions a copy from the
// output at or past its end throws basalt::exception "Diff file corrupted", and a file that would
// grow past maxOutput bytes (a few bytes of diff can repeat output without end) throws
// basalt::exception "Restored file too large" before those bytes are written. What was written
// before a stop or a failure stays in output; the caller removes it.
// Instantiated for file_read_win32, file_read_win32, file_write_win32.
template <class SourceFile, class DiffFile, class OutputFile>
bool RestoreNewFile(const SourceFile& source, const DiffFile& diff, const OutputFile& output,
                    IProgressCallback* progress, uint64_t maxOutput = ~0ull);

}  // namespace DiffLib
