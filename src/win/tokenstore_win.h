// The token file, protected for the current user with DPAPI.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/pairing.h"

namespace vrel::win {

class DpapiTokenStore : public TokenStore {
public:
    explicit DpapiTokenStore(std::string path) : path_(std::move(path)) {}

    // The unprotected token. A file that CryptUnprotectData refuses is taken as plain text when it
    // reads as a token (isPlainTextToken); otherwise it is deleted and reading fails.
    Result<std::string> read() override;
    // CryptProtectData's blob for the token, in an ordinary file created or emptied; nothing is
    // written when protecting fails.
    Error write(std::string_view token) override;
    Error remove() override;

private:
    std::string path_;
};

}  // namespace vrel::win
