#include "mount/juicefs_mount_config.hpp"

#include <charconv>

#include "core/drive_mounter.hpp"
#include "core/paths.hpp"
#include "platform/file_util.hpp"
#include "platform/text_util.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {
namespace {

// Percent-escapes decoded; none when an escape is malformed or the result is not UTF-8.
std::optional<std::string> utf8PercentDecoded(std::string_view text) {
    auto out = decodePercentEscapes(text);
    if (!out || !isValidUtf8(*out)) return std::nullopt;
    return out;
}

}  // namespace

JuiceFSMountConfig JuiceFSMountConfig::defaultConfig(const std::string& home) {
    const std::string base = home + "/.nimbrel-storage";
    JuiceFSMountConfig config;
    config.metaURL = "sqlite3://" + base + "/sites.db";
    config.mountPoint = volumePath("NimbrelDrive");
    config.volumeName = "NimbrelDrive";
    config.cacheDir = base + "/cache";
    config.cacheSizeMiB = 10240;
    config.logPath = base + "/juicefs-fskit.log";
    config.daemonize = true;
    return config;
}

void JuiceFSMountConfig::validate() const {
    const auto name = lastPathComponent(mountPoint);
    const bool directlyUnderVolumes =
        !name.empty() && mountPoint == volumePath(name);
    if (!directlyUnderVolumes || mountPoint.find(' ') != std::string::npos ||
        volumeName.find(' ') != std::string::npos)
        throw DriveMountError::invalidMountPoint(mountPoint);
}

std::vector<std::string> JuiceFSMountConfig::arguments() const {
    // The metadata URL and the mount point come first: juicefs shows its arguments as its command
    // line cut at 255 bytes, and a mount that no longer answers leaves only the mount point in it
    // to find the daemon by, so options must not push it past the cut. juicefs takes options
    // after them.
    std::vector<std::string> args{"mount", metaURL, mountPoint};
    if (daemonize) args.push_back("-d");
    // The kernel's FUSE takes none of macFUSE's options (backend=fskit, volname, noappledouble).
    args.insert(args.end(), {"--cache-dir", cacheDir, "--cache-size", std::to_string(cacheSizeMiB),
                             "--backup-meta", "0"});
    if (logPath) args.insert(args.end(), {"--log", *logPath});
    return args;
}

std::pair<std::string, std::optional<std::string>> splitMetaPassword(std::string_view metaURL) {
    const auto unchanged =
        std::pair<std::string, std::optional<std::string>>{std::string(metaURL), std::nullopt};
    const auto schemeEnd = metaURL.find("://");
    if (schemeEnd == std::string_view::npos) return unchanged;
    const auto scheme = metaURL.substr(0, schemeEnd);
    const auto rest = metaURL.substr(schemeEnd + 3);
    const auto authority = rest.substr(0, rest.find('/'));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return unchanged;
    const auto userInfo = authority.substr(0, at);
    const auto colon = userInfo.find(':');
    if (colon == std::string_view::npos) return unchanged;
    const auto user = userInfo.substr(0, colon);
    const auto rawPassword = userInfo.substr(colon + 1);
    std::string password = utf8PercentDecoded(rawPassword).value_or(std::string(rawPassword));
    std::string url = std::string(scheme) + "://";
    if (!user.empty()) url += std::string(user) + "@";
    url += rest.substr(at + 1);
    return {std::move(url), std::move(password)};
}

namespace {

// An optional "+" or "-", then decimal digits only, within 64 bits; none for anything else.
std::optional<std::int64_t> parseWholeInt64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse with the sign attached so that the most negative value still fits.
    std::string digits = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

JuiceFSMountConfig configWithOverrides(const std::string& home,
                                       const std::map<std::string, std::string>& extra) {
    auto config = JuiceFSMountConfig::defaultConfig(home);
    if (auto it = extra.find("NB_META"); it != extra.end()) config.metaURL = it->second;
    if (auto it = extra.find("NB_CACHE_DIR"); it != extra.end()) config.cacheDir = it->second;
    if (auto it = extra.find("NB_CACHE_SIZE_MIB"); it != extra.end())
        if (auto size = parseWholeInt64(it->second)) config.cacheSizeMiB = *size;
    return config;
}

JuiceFSFallbackLaunch makeFallbackLaunch(const JuiceFSMountConfig& config,
                                         const StorageLaunchSettings& settings) {
    JuiceFSFallbackLaunch launch;
    launch.bucketURL = settings.bucketURL();
    auto [metaURL, password] = splitMetaPassword(config.metaURL);
    JuiceFSMountConfig withoutPassword = config;
    withoutPassword.metaURL = std::move(metaURL);
    if (auto region = settings.effectiveRegion()) launch.environment["AWS_REGION"] = *region;
    launch.arguments = withoutPassword.arguments();
    const bool r2 = settings.provider == StorageProvider::r2;
    launch.secretAccounts = {{"ACCESS_KEY", r2 ? "r2-access-key" : "s3-access-key"},
                             {"JFS_RSA_PASSPHRASE", "rsa-passphrase"},
                             {"SECRET_KEY", r2 ? "r2-secret-key" : "s3-secret-key"}};
    launch.metaPassword = std::move(password);
    return launch;
}

}  // namespace nimbrel
