#include "core/config.h"

#include <utility>

#include "core/windows_path.h"

namespace vrel {

Config configFrom(std::optional<std::string> vrelServer, const std::optional<std::string>& localAppData) {
    Config c;
    c.serverURL = vrelServer && !vrelServer->empty() ? *vrelServer : "https://" + std::string(serviceHost);
    while (!c.serverURL.empty() && c.serverURL.back() == '/') c.serverURL.pop_back();
    c.appDir = joinPath({localAppData.value_or(""), "vrel"});
    c.tokenPath = joinPath({c.appDir, "token"});
    c.logPath = joinPath({c.appDir, "agent.log"});
    return c;
}

namespace {
Config& processConfig() {
    static Config c;
    return c;
}
}  // namespace

void setConfig(Config c) { processConfig() = std::move(c); }
const Config& config() { return processConfig(); }

}  // namespace vrel
