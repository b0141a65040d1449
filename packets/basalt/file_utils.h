// Whole-file and path utilities over the basalt file objects and the run-time library.
#pragma once
#include <string>

// The whole file as a string, up to its first zero byte.
std::string ReadFileToString(const wchar_t* path);
// Size in bytes by a narrow (ANSI) path; a folder gives 0. Throws basalt::exception.
int FileSizeByPath(const std::string& path);
// The name without folder and last extension. Throws basalt::exception.
std::string FileNameFromPath(const std::string& path);
