// A release server in memory for the updater's unit tests: answers by URL,
// hands bodies to a body sink in pieces, counts the requests.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "updater/updater.h"

namespace mavlet::updater::test {

// Tests set the replies, then pass sender() to an Updater. The sender keeps a pointer to this
// object, which therefore has to outlive it.
class FakeRelease {
public:
    void serve(const std::string& url, int status, std::string body) { replies_[url] = {status, std::move(body)}; }
    void unreachable() { unreachable_ = true; }
    void forget(const std::string& url) { replies_.erase(url); }
    int calls() const { return static_cast<int>(purposes_.size()); }
    const std::vector<std::string>& purposes() const { return purposes_; }

    HttpSender sender() {
        return
            [this](const platform::Purpose& purpose, const platform::HttpRequest& req) -> Result<platform::HttpReply> {
                // Held for the whole answer, including onHead and bodySink; these must not send
                // through the same object, as the mutex is not recursive.
                std::lock_guard lock(mu_);
                // Recorded before the outcome is known, so refused connections count in calls()
                // too.
                purposes_.emplace_back(purpose.label);
                if (unreachable_) return Error("GET " + req.url + ": Connection refused");
                auto it = replies_.find(req.url);
                platform::HttpReply reply;
                reply.status = it == replies_.end() ? 404 : it->second.first;
                const std::string body = it == replies_.end() ? "404 page not found" : it->second.second;
                if (req.onHead && !req.onHead(reply)) return Error("cancelled");
                if (!req.bodySink) {
                    reply.body = body;
                    return reply;
                }
                // A body of 100000 bytes arrives as 65536 and 34464. An empty one never reaches
                // the sink, and with a sink reply.body stays empty.
                for (size_t off = 0; off < body.size(); off += 65536) {
                    if (!req.bodySink(std::string_view(body).substr(off, 65536))) return Error("cancelled");
                }
                return reply;
            };
    }

private:
    std::mutex mu_;
    std::map<std::string, std::pair<int, std::string>> replies_;
    std::vector<std::string> purposes_;
    bool unreachable_ = false;
};

}  // namespace mavlet::updater::test
