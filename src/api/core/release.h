// The program's identity as reports and replies name it.
#pragma once

namespace mavlet::api {

inline constexpr const char* kProgramVersion = "2605.4";
inline constexpr const char* kEULAVersion = "1.0";
inline constexpr const char* kEULADate = "2026-04-11";

// The operating system and processor of this build, in the usual short forms.
#if defined(__linux__)
inline constexpr const char* kBuildOS = "linux";
#elif defined(__APPLE__)
inline constexpr const char* kBuildOS = "darwin";
#else
inline constexpr const char* kBuildOS = "unknown";
#endif
#if defined(__x86_64__)
inline constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kBuildArch = "arm64";
#elif defined(__i386__)
inline constexpr const char* kBuildArch = "386";
#else
inline constexpr const char* kBuildArch = "unknown";
#endif

}  // namespace mavlet::api
