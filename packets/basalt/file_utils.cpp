/*
 * Path helpers that throw basalt::exception or std::runtime_error on failure: reading a whole file
 * as text, reading a file's size and taking a path's file name.
 */
#include "basalt/file_utils.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

#include "base/exception.h"
#include "basalt/file.h"

// The zero-filled buffer has one extra byte, so the text always ends in a NUL. The string stops at
// the first zero byte: a file holding "ab\0cd" gives "ab".
std::string ReadFileToString(const wchar_t* path) {
    basalt::file_read_win32 file(path);
    DWORD size = GetFileSize(file.handle(), nullptr);
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    basalt::read_exact(file, 0, buffer.data(), size);
    return std::string(buffer.data());
}

// The size is cast to int.
int FileSizeByPath(const std::string& path) {
    struct _stat64i32 st;
    if (_stat64i32(path.c_str(), &st) != 0) throw basalt::exception("Не могу получить размер файла: " + path);
    return static_cast<int>(st.st_size);
}

// The extension is dropped: "C:\\dir\\setup.msi" gives "setup". Each buffer holds the whole path
// plus its NUL, so any part fits.
std::string FileNameFromPath(const std::string& path) {
    std::vector<char> drive(_MAX_DRIVE), dir(path.size() + 1), name(path.size() + 1), ext(path.size() + 1);
    if (_splitpath_s(path.c_str(), drive.data(), drive.size(), dir.data(), dir.size(), name.data(), name.size(),
                     ext.data(), ext.size()) != 0)
        throw basalt::exception("Не могу получить имя файла для пути: " + path);
    return std::string(name.data());
}
