// Exceptions of the user interface: a wide message, readable as narrow text through what().
#pragma once

#include <exception>
#include <string>

namespace tstd {

class texception : public std::exception {
public:
    texception() = default;
    texception(const texception& other) : std::exception(other), cached_(other.cached_) {}
    texception& operator=(const texception& other) {
        std::exception::operator=(other);
        cached_ = other.cached_;
        return *this;
    }
    ~texception() override = default;
    // The wide message in the ANSI code page; the text lives as long as the exception.
    const char* what() const noexcept override;
    virtual const std::wstring& wwhat() const = 0;

private:
    mutable std::string cached_;
};

class tmsgexception : public texception {
public:
    explicit tmsgexception(const std::wstring& message) : message_(message) {}
    const std::wstring& wwhat() const override { return message_; }

private:
    std::wstring message_;
};

}  // namespace tstd
