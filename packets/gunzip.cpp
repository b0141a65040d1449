// gzip decompression with zlib's inflate and CRC-32, in blocks of about 1 MB.
//
// The header and the trailer are read here, not by zlib, so that exactly the members that
// Crypto++'s Gunzip accepted are accepted, and every refusal is still one of its exception
// types: callers and stored packets were built against that decoder.
#include "sign_file.h"

#include <windows.h>

#include <cryptopp/files.h>
#include <cryptopp/gzip.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "base/owners.h"
#include "basalt/fs.h"

namespace {

const size_t kBlock = 1 << 20;

typedef CryptoPP::Gunzip Gz;
typedef CryptoPP::Inflator Inf;

// Where compressed bytes come from. Read returns 0 only at the end; a failure throws the
// library's read error.
class HandleInput {
public:
    // A file that cannot be opened, an offset past the end or a negative one read as an empty
    // stream, which the header check refuses.
    HandleInput(const std::wstring& path, int64_t offset)
        : file_(OpenForSequentialRead(path)),
          empty_(offset < 0 || !file_) {
        if (file_ && offset > 0) {
            LARGE_INTEGER to;
            to.QuadPart = offset;
            empty_ = !SetFilePointerEx(file_.get(), to, nullptr, FILE_BEGIN);
        }
    }
    size_t Read(char* buffer, size_t count) {
        if (empty_) return 0;
        DWORD got = 0;
        if (!ReadFile(file_.get(), buffer, static_cast<DWORD>(count), &got, nullptr)) throw CryptoPP::FileStore::ReadErr();
        return got;
    }

private:
    base::UniqueFileHandle file_;
    bool empty_;
};

class HandleOutput {
public:
    explicit HandleOutput(const std::wstring& path)
        : file_(CreateFreshFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE)) {}
    void Write(const char* data, size_t count) {
        DWORD put = 0;
        if (!file_ || !WriteFile(file_.get(), data, static_cast<DWORD>(count), &put, nullptr) || put != count)
            throw CryptoPP::FileSink::WriteErr();
    }
    // After the last Write: reports a target that never took anything.
    void Finish() {
        if (!file_) throw CryptoPP::FileSink::WriteErr();
    }

private:
    base::UniqueFileHandle file_;
};

// Compressed bytes in blocks, with byte reads for the header and the trailer.
class InputBlocks {
public:
    explicit InputBlocks(HandleInput& input) : input_(input), buffer_(new char[kBlock]) {}

    // False at the end of the input.
    bool Fill() {
        if (position_ < size_) return true;
        size_ = input_.Read(buffer_.get(), kBlock);
        position_ = 0;
        return size_ != 0;
    }
    bool Get(unsigned char& byte) {
        if (!Fill()) return false;
        byte = static_cast<unsigned char>(buffer_[position_++]);
        return true;
    }
    bool Skip(size_t count) {
        unsigned char ignored;
        for (size_t i = 0; i < count; ++i)
            if (!Get(ignored)) return false;
        return true;
    }
    // Little-endian, as gzip stores its numbers.
    bool GetWord(unsigned bytes, uint32_t& value) {
        value = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            unsigned char b;
            if (!Get(b)) return false;
            value |= static_cast<uint32_t>(b) << (8 * i);
        }
        return true;
    }
    unsigned char* Data() { return reinterpret_cast<unsigned char*>(buffer_.get()) + position_; }
    size_t Available() const { return size_ - position_; }
    void Consume(size_t count) { position_ += count; }

private:
    HandleInput& input_;
    std::unique_ptr<char[]> buffer_;
    size_t size_ = 0;
    size_t position_ = 0;
};

void ReadHeader(InputBlocks& in) {
    enum { kContinued = 2, kExtraFields = 4, kFileName = 8, kComments = 16, kEncrypted = 32 };
    unsigned char b, flags;
    if (!in.Get(b) || b != 0x1f || !in.Get(b) || b != 0x8b) throw Gz::HeaderErr();
    if (!in.Get(b) || b != 8) throw Gz::HeaderErr();  // deflate
    if (!in.Get(flags)) throw Gz::HeaderErr();
    // Bit 1 is the header CRC in RFC 1952; the old decoder took it for a multi-part mark and
    // refused it, and so do we.
    if (flags & (kEncrypted | kContinued)) throw Gz::HeaderErr();
    if (!in.Skip(4 + 2)) throw Gz::HeaderErr();  // time, extra flags, system
    if (flags & kExtraFields) {
        uint32_t length;
        if (!in.GetWord(2, length) || !in.Skip(length)) throw Gz::HeaderErr();
    }
    for (int field : {kFileName, kComments}) {
        if (!(flags & field)) continue;
        do {
            if (!in.Get(b)) throw Gz::HeaderErr();
        } while (b != 0);
    }
}

void Decompress(HandleInput& input, HandleOutput& output, uint64_t maxOutput) {
    InputBlocks in(input);
    ReadHeader(in);

    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, &inflateEnd);

    std::unique_ptr<unsigned char[]> out(new unsigned char[kBlock]);
    uint32_t crc = crc32(0, nullptr, 0);
    uint64_t total = 0;
    for (bool done = false; !done;) {
        // At the end of the input inflate is still asked once more: it may hold output that did
        // not fit before.
        const bool more = in.Fill();
        zs.next_in = more ? in.Data() : nullptr;
        zs.avail_in = more ? static_cast<uInt>(in.Available()) : 0;
        zs.next_out = out.get();
        zs.avail_out = static_cast<uInt>(kBlock);
        int rc = inflate(&zs, Z_NO_FLUSH);
        const size_t consumed = more ? in.Available() - zs.avail_in : 0;
        in.Consume(consumed);
        size_t produced = kBlock - zs.avail_out;
        if (rc == Z_DATA_ERROR) {
            // The old decoder's names for the same faults: a distance code that does not exist,
            // and everything else in a block.
            if (zs.msg && std::strcmp(zs.msg, "invalid distance code") == 0) throw Inf::BadDistanceErr();
            throw Inf::BadBlockErr();
        }
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        done = rc == Z_STREAM_END;
        // No step forward: the input ended inside the deflate data (or zlib is stuck, which a
        // loop must not wait out).
        if (!done && produced == 0 && consumed == 0) {
            if (more) throw Inf::BadBlockErr();
            throw Inf::UnexpectedEndErr();
        }
        if (produced == 0) continue;
        if (produced > maxOutput - total) throw CryptoPP::FileSink::WriteErr();
        crc = crc32(crc, out.get(), static_cast<uInt>(produced));
        total += produced;
        output.Write(reinterpret_cast<const char*>(out.get()), produced);
    }

    // Only the first member counts; whatever follows its trailer is not looked at.
    uint32_t storedCrc, storedLength;
    if (!in.GetWord(4, storedCrc)) throw Gz::TailErr();
    if (storedCrc != crc) throw Gz::CrcErr();
    if (!in.GetWord(4, storedLength)) throw Gz::TailErr();
    if (storedLength != static_cast<uint32_t>(total)) throw Gz::LengthErr();
    output.Finish();
}

}  // namespace

void GunzipFile(const std::wstring& source, const std::wstring& target, int64_t sourceOffset, uint64_t maxOutput) {
    HandleInput in(source, sourceOffset);
    HandleOutput out(target);
    Decompress(in, out, maxOutput);
}
