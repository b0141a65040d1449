// Random-access files over Win32 handles or an in-memory byte vector, and cursors that read and
// write them at a running position. Copies of a file object share one handle, closed with the
// last copy, so a cursor may outlive the object it was made from.
//
// Offsets are 32-bit and the file objects refuse positions at or beyond 2 GiB: the handle's
// pointer is moved with a 32-bit distance, which would turn such an offset negative.
#pragma once
#include <windows.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/owners.h"

namespace basalt {

// The only threading policy: a file object takes no lock of its own.
struct ThreadModeSingle {};

namespace Private {

template <class ThreadMode>
class file_access_win32 {
public:
    // Takes ownership of h; an invalid handle (a failed open included) is refused.
    explicit file_access_win32(HANDLE h) : handle_(h) {
        if (!handle_) throw std::runtime_error("invalid handle");
    }
    file_access_win32(const file_access_win32&) = delete;
    file_access_win32& operator=(const file_access_win32&) = delete;

    uint32_t read_at(uint32_t offset, void* buffer, uint32_t count) {
        seek(offset);
        DWORD got = 0;
        if (!ReadFile(handle_.get(), buffer, count, &got, nullptr)) throw std::runtime_error("can't read data");
        return got;
    }

    uint32_t write_at(uint32_t offset, const void* buffer, uint32_t count) {
        seek(offset);
        DWORD written = 0;
        if (!WriteFile(handle_.get(), buffer, count, &written, nullptr)) throw std::runtime_error("can't write data");
        return written;
    }

    HANDLE handle() const { return handle_.get(); }

private:
    void seek(uint32_t offset) {
        // 0xFFFFFFFF would come back as INVALID_SET_FILE_POINTER and pass the position check.
        if (offset >= 0x80000000u) throw std::runtime_error("can't seek");
        DWORD pos = SetFilePointer(handle_.get(), static_cast<LONG>(offset), nullptr, FILE_BEGIN);
        if (pos != offset) throw std::runtime_error("can't seek");
    }

    base::UniqueFileHandle handle_;
};

}  // namespace Private

template <class ThreadMode>
class basic_file_read_win32 {
public:
    // Opens an existing file for reading; others may read it meanwhile, not write or delete it.
    explicit basic_file_read_win32(const wchar_t* path)
        : access_(new Private::file_access_win32<ThreadMode>(
              CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL, nullptr))) {}
    // Takes ownership of an open handle.
    explicit basic_file_read_win32(HANDLE h) : access_(new Private::file_access_win32<ThreadMode>(h)) {}
    virtual ~basic_file_read_win32() = default;
    basic_file_read_win32(const basic_file_read_win32&) = default;
    basic_file_read_win32& operator=(const basic_file_read_win32&) = default;

    uint32_t read_at(uint32_t offset, void* buffer, uint32_t count) const {
        return access_->read_at(offset, buffer, count);
    }
    HANDLE handle() const { return access_->handle(); }

protected:
    boost::shared_ptr<Private::file_access_win32<ThreadMode>> access_;
};

template <class ThreadMode>
class basic_file_write_win32 : public basic_file_read_win32<ThreadMode> {
public:
    // h must have been opened for writing.
    explicit basic_file_write_win32(HANDLE h) : basic_file_read_win32<ThreadMode>(h) {}
    ~basic_file_write_win32() override = default;
    basic_file_write_win32(const basic_file_write_win32&) = default;
    basic_file_write_win32& operator=(const basic_file_write_win32&) = default;

    uint32_t write_at(uint32_t offset, const void* buffer, uint32_t count) const {
        return this->access_->write_at(offset, buffer, count);
    }
};

template <class ThreadMode>
class basic_file_vector_shared {
public:
    struct file_access {
        std::vector<char> bytes;
    };

    explicit basic_file_vector_shared(const std::vector<char>& bytes) : access_(new file_access{bytes}) {}

    uint32_t read_at(uint32_t position, void* buffer, uint32_t count) const {
        const std::vector<char>& v = access_->bytes;
        if (v.empty() || position >= v.size()) return 0;
        uint64_t left = v.size() - position;
        uint32_t n = count < left ? count : static_cast<uint32_t>(left);
        std::copy(v.begin() + position, v.begin() + position + n, static_cast<char*>(buffer));
        return n;
    }
    size_t size() const { return access_->bytes.size(); }

private:
    boost::shared_ptr<const file_access> access_;
};

using file_read_win32 = basic_file_read_win32<ThreadModeSingle>;
using file_write_win32 = basic_file_write_win32<ThreadModeSingle>;
using file_vector_shared = basic_file_vector_shared<ThreadModeSingle>;

// Reads exactly count bytes at offset or throws "read beyond EOF".
inline uint32_t read_exact(const file_read_win32& file, uint32_t offset, void* buffer, uint32_t count) {
    if (file.read_at(offset, buffer, count) < count) throw std::runtime_error("read beyond EOF");
    return count;
}

// Exact reads at a running position. The position has moved by the short count when
// "read beyond EOF" leaves.
template <class File>
class sequential_reader {
public:
    explicit sequential_reader(const File& file) : file_(file) {}
    uint32_t read(void* buffer, uint32_t count) {
        uint32_t got = file_.read_at(position_, buffer, count);
        position_ += got;
        if (got < count) throw std::runtime_error("read beyond EOF");
        return count;
    }
    uint32_t position() const { return position_; }

private:
    File file_;
    uint32_t position_ = 0;
};

template <class File>
class sequential_writer {
public:
    explicit sequential_writer(const File& file) : file_(file) {}
    uint32_t write(const void* buffer, uint32_t count) {
        uint32_t written = file_.write_at(position_, buffer, count);
        position_ += written;
        if (written < count) throw std::runtime_error("can't write data");
        return count;
    }
    uint32_t position() const { return position_; }

private:
    File file_;
    uint32_t position_ = 0;
};

// Exact reads inside the window [begin, begin + length) of a file: a read never passes the end
// of the window, even where the file goes on.
template <class File>
class range_reader {
public:
    range_reader(const File& file, uint32_t begin, uint32_t length) : file_(file), begin_(begin), length_(length) {}
    uint32_t read(void* buffer, uint32_t count) {
        uint32_t got = 0;
        if (position_ < length_) {
            uint32_t left = length_ - position_;
            uint32_t n = count < left ? count : left;
            uint64_t at = static_cast<uint64_t>(begin_) + position_;
            // A window that wraps past 4 GiB would silently read from the file's start.
            if (at > 0xFFFFFFFFull) throw std::runtime_error("can't seek");
            got = file_.read_at(static_cast<uint32_t>(at), buffer, n);
        }
        position_ += got;
        if (got < count) throw std::runtime_error("read beyond EOF");
        return count;
    }
    uint32_t position() const { return position_; }
    uint32_t length() const { return length_; }

private:
    File file_;
    uint32_t begin_;
    uint32_t length_;
    uint32_t position_ = 0;
};

}  // namespace basalt
