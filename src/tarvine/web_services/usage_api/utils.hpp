// quillon.tarvine.web_services.usage_api.utils: the operating system of the build.
#pragma once

namespace quillon::tarvine::web_services::usage_api::utils {

// The OsType member's name and value for this build.
#if defined(_WIN32)
inline constexpr const char *kOsMember = "WINDOWS", *kOsValue = "Windows";
#elif defined(__APPLE__)
inline constexpr const char *kOsMember = "MACOS", *kOsValue = "MacOs";
#elif defined(__linux__)
inline constexpr const char *kOsMember = "LINUX", *kOsValue = "Linux";
#elif defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
inline constexpr const char *kOsMember = "BSD", *kOsValue = "BSD";
#else
inline constexpr const char *kOsMember = "UNKNOWN", *kOsValue = "Unknown";
#endif

} // namespace quillon::tarvine::web_services::usage_api::utils
