// The record of the newest outgoing HTTP requests: one entry per exchange (a
// followed redirect is an exchange of its own), kept in memory only, so the
// user can see every connection the process made since it started.
#pragma once

#include <string>
#include <vector>

namespace mavlet::netaudit {

// How many entries the record keeps; older ones are dropped.
inline constexpr size_t kMaxEntries = 100;

struct Entry {
    std::string Timestamp;  // UTC, RFC 3339 with whole seconds and "Z"
    std::string Method;
    std::string URL;   // without user name and password
    std::string Host;  // with the port when the URL names one
    std::string Purpose;
    int StatusCode = 0;  // 0 when no reply came
};

// Appends an entry stamped with the current time, keeping the newest kMaxEntries.
void Log(const std::string& method, const std::string& url, const std::string& host, const std::string& purpose,
         int statusCode);

// A copy of the record, oldest first (empty when nothing was sent).
std::vector<Entry> Entries();

// Empties the record (tests).
void Reset();

// The URL without "user:password@"; the host part with its port, as the URL
// writes it (an IPv6 literal keeps its brackets).
std::string RedactedURL(const std::string& url);
std::string HostOf(const std::string& url);

}  // namespace mavlet::netaudit
