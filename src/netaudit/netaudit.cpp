/*
 * Keeps a bounded queue of request entries behind one mutex, and cuts the credentials or the host
 * out of a URL. Log stores its URL and host as given, so a caller redacts them first with
 * RedactedURL and HostOf. Entries copies under the same lock that Log and Reset take, so its
 * result stays valid while other threads log.
 */
#include "netaudit/netaudit.h"

#include <ctime>
#include <deque>
#include <mutex>

namespace mavlet::netaudit {
namespace {

std::mutex recordMu;
std::deque<Entry>& record() {
    static std::deque<Entry> entries;
    return entries;
}

std::string utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Start and end of the authority ("user:pw@host:port") within the URL.
std::pair<size_t, size_t> authority(const std::string& url) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    return {start, end};
}

}  // namespace

std::string RedactedURL(const std::string& url) {
    auto [start, end] = authority(url);
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

std::string HostOf(const std::string& url) {
    auto [start, end] = authority(url);
    std::string auth = url.substr(start, end - start);
    if (size_t at = auth.rfind('@'); at != std::string::npos) auth.erase(0, at + 1);
    return auth;
}

void Log(const std::string& method, const std::string& url, const std::string& host, const std::string& purpose,
         int statusCode) {
    std::lock_guard lock(recordMu);
    auto& entries = record();
    // The time is read under the lock, so entries queue in the order of their clock readings.
    entries.push_back(Entry{utcNow(), method, url, host, purpose, statusCode});
    while (entries.size() > kMaxEntries) entries.pop_front();
}

std::vector<Entry> Entries() {
    std::lock_guard lock(recordMu);
    const auto& entries = record();
    return {entries.begin(), entries.end()};
}

void Reset() {
    std::lock_guard lock(recordMu);
    record().clear();
}

}  // namespace mavlet::netaudit
