// Errors as values: an empty Error means success; a set one carries its final text.
// Two errors are equal only when they are the same object, so a distinguished error (the link's
// errUnpaired, for one) is recognised by identity, never by its wording.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vrel {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

    explicit operator bool() const { return text_ != nullptr; }
    const std::string& text() const {
        static const std::string none;
        return text_ ? *text_ : none;
    }
    friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

private:
    std::shared_ptr<const std::string> text_;
};

// A value or the error that kept it from being made.
template <class T>
struct Result {
    T value{};
    Error err;
    explicit operator bool() const { return !err; }
};

}  // namespace vrel
