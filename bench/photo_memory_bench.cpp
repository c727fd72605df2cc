// The server's peak memory under photo work, the real binary in a fresh
// folder of its own for each load:
//   renderings: N requests at once for GET /api/media/1/stream?transcode=1
//     of one photo (an 11000x11000 HEIC, a 6000x4000 HEIC, a 6000x4000 TIFF),
//     as a viewer stepping quickly through a folder sends them;
//   import: the start-up import of M phone photos (HEIC, 8064x6048) up to the
//     last thumbnail.
// Each line gives the load, the replies (statuses and a digest of their
// bodies, or of the thumbnails), the peak resident size of the server
// (VmHWM, its children not counted), the most ffmpeg runs at once and, for
// the renderings, the slowest answer to a heartbeat sent meanwhile.
//
//   taskset -c 0,1 photo_memory_bench [server binary (the built one)] [N (24)] [M (16)]
//
// Targets: the renderings hold no more ffmpeg runs than the heavy-operation
// slots (concurrency.heavy_ops, half the processors by default); the import
// stays within 1.5 GB. The program only reports.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "digest.h"
#include "server_run.h"
#include "support/loopback.h"
#include "support/media_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using mavlet::bench::Digest;
using mavlet::bench::ServerRun;

// A status of 0 means that no usable reply arrived: the connection failed, the request was not
// sent whole or the head was incomplete.
struct Reply {
    int status = 0;
    std::string body;
};

// One request on a connection of its own, read to its end (chunked or not).
Reply request(int port, const std::string& target, const std::string& token = "", const std::string& method = "GET") {
    Reply reply;
    const int fd = mavlet::loopback::Connect(port);
    if (fd < 0) return reply;
    // With "Connection: close" the server ends the connection after its reply, so the loop below
    // can read until recv returns 0 and needs no Content-Length.
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
    head += "\r\n";
    std::string raw;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the program.
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        char buf[1 << 16];
        for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    const size_t bodyAt = raw.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters long and its status begins at offset 9, so anything shorter
    // cannot hold a full status.
    if (raw.size() < 12 || bodyAt == std::string::npos) return reply;
    reply.status = std::atoi(raw.c_str() + 9);
    // Header names are case-insensitive, so a lower-cased copy is searched. The body is left as it
    // came.
    std::string headers = raw.substr(0, bodyAt);
    for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string body = raw.substr(bodyAt + 4);
    if (headers.find("transfer-encoding: chunked") == std::string::npos) {
        reply.body = std::move(body);
        return reply;
    }
    // Each chunk is a hexadecimal size, a line break, the data and another line break. For
    // "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1, the data is taken from 3, and the next
    // size line begins at 1 + 2 + 5 + 2 = 10, where the 0 ends the loop. A chunk cut short is
    // dropped, while those before it stay in the body.
    for (size_t at = 0;;) {
        const size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) break;
        const size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
        if (size == 0 || eol + 2 + size > body.size()) break;
        reply.body.append(body, eol + 2, size);
        at = eol + 2 + size + 2;
    }
    return reply;
}

// The most ffmpeg children of `parent` seen at once while it runs.
class FFmpegCount {
public:
    // The thread starts in the constructor and samples the process table about every 20 ms. The
    // result is the highest sample, so a run that starts and ends between two samples can go
    // unseen.
    explicit FFmpegCount(pid_t parent)
        : watcher_([this, parent] {
              while (!done_) {
                  int now = count(parent);
                  if (now > most_) most_ = now;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~FFmpegCount() { stop(); }
    // May be called more than once: the destructor calls it again after an explicit stop, and
    // joinable() then skips the join. The value is final because the thread has ended by the time
    // it is read.
    int stop() {
        done_ = true;
        if (watcher_.joinable()) watcher_.join();
        return most_;
    }

private:
    // Counts direct children only, by comparing the parent id in /proc/<pid>/stat. Grandchildren
    // are left out.
    static int count(pid_t parent) {
        int found = 0;
        DIR* proc = ::opendir("/proc");
        if (!proc) return 0;
        while (dirent* e = ::readdir(proc)) {
            // Entries that are not processes, such as "meminfo", give 0 and are skipped.
            const int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
            std::string stat;
            std::getline(statFile, stat);
            // A line looks like "1234 (ffmpeg) S 1000 ...". The name may itself hold blanks or
            // brackets, so its end is the last ")" and the fields are read from there. A process
            // that ended after the listing leaves an empty line, which has no brackets and is
            // skipped.
            const size_t open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
            // State Z is a process that has ended but has not been waited for yet. It holds no
            // working memory, so it does not count as a running ffmpeg.
            if (ppid == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == "ffmpeg") ++found;
        }
        ::closedir(proc);
        return found;
    }

    // Members are initialised in the order of their declaration, so the flag and the maximum must
    // stand before the thread that uses them as soon as it starts.
    std::atomic<bool> done_{false};
    std::atomic<int> most_{0};
    std::thread watcher_;
};

// The slowest answer to a heartbeat, sent every 200 ms while it runs.
class HeartbeatWatch {
public:
    // Beats follow one another: the next is sent 200 ms after the last one was answered, so a slow
    // answer delays the next beat instead of piling up requests. The time includes connecting. The
    // server is held by reference and must outlive the watch.
    explicit HeartbeatWatch(const ServerRun& server)
        : watcher_([this, &server] {
              while (!done_) {
                  const auto sent = Clock::now();
                  (void)request(server.port(), "/api/heartbeat", server.token(), "POST");
                  const double took = std::chrono::duration<double>(Clock::now() - sent).count();
                  if (took > slowest_) slowest_ = took;
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }
          }) {}
    ~HeartbeatWatch() { stop(); }
    // Waits for a beat still under way, so its time is included in the result.
    double stop() {
        done_ = true;
        if (watcher_.joinable()) watcher_.join();
        return slowest_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<double> slowest_{0};
    std::thread watcher_;
};

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

// Waits (bounded) until media 1..count all have a thumbnail; false on time-out.
bool waitForThumbnails(const ServerRun& server, int count, std::chrono::seconds limit) {
    // One deadline covers all the media together, not each one. The ids are taken to run from 1,
    // which fits a server started in a fresh folder.
    const auto until = Clock::now() + limit;
    for (int id = 1; id <= count; ++id) {
        while (true) {
            const Reply r = request(server.port(), "/api/media/" + std::to_string(id), server.token());
            // With exceptions switched off, a body that is not JSON gives a discarded value, which
            // is no object and so counts as not ready. A missing or null thumb_path is likewise
            // not a string, and the loop tries again.
            const auto item = nlohmann::json::parse(r.body, nullptr, false);
            if (r.status == 200 && item.is_object() && item.value("thumb_path", nlohmann::json()).is_string()) break;
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return true;
}

std::string fileDigest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Digest(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Measures one photo in four steps: the server imports it, the counters are reset, all clients ask
// at once, and the peak is read. Returns false when the server does not start or the thumbnail
// does not appear in time.
bool renderings(const std::string& base, const std::string& binary, const std::string& name,
                const std::string& sourceFile, int at_once) {
    const std::string dir = base + "/render-" + name;
    std::filesystem::create_directories(dir + "/media");
    // Copied before the server starts, so that the start-up import finds it and it becomes medium
    // 1, the id the requests below use.
    std::filesystem::copy_file(sourceFile, dir + "/media/" + name);
    ServerRun server(dir + "/server", binary, {{"media_paths", {dir + "/media"}}});
    if (const std::string why = server.start(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return false;
    }
    // The import has to be over before the reset below, or its memory and its ffmpeg runs would be
    // counted as part of the renderings.
    if (!waitForThumbnails(server, 1, std::chrono::seconds(300))) {
        std::fprintf(stderr, "%s: no thumbnail made\n", name.c_str());
        return false;
    }
    const long idle = server.statusKB("VmRSS");
    std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";  // VmHWM starts anew
    // Sized in advance and never resized while the clients run. Each thread writes to its own
    // element, so no lock is needed.
    std::vector<Reply> replies(static_cast<size_t>(at_once));
    const auto start = Clock::now();
    // Both watchers start before the first client, so the beginning of the load is observed too.
    FFmpegCount ffmpeg(server.pid());
    HeartbeatWatch heartbeat(server);
    {
        std::vector<std::thread> clients;
        for (auto& reply : replies) {
            clients.emplace_back([&] { reply = request(server.port(), "/api/media/1/stream?transcode=1"); });
        }
        // All clients must be done before the replies are read or the watchers stopped.
        for (auto& c : clients) c.join();
    }
    const int mostFFmpeg = ffmpeg.stop();
    const double slowestBeat = heartbeat.stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read while the server still runs, as its /proc entry disappears with the process.
    const long peak = server.statusKB("VmHWM");
    // Equal replies fall together: 24 identical bodies print as a single "24x" and their digest,
    // while a differing one shows up as an entry of its own. For statuses other than 200 the first
    // line of the body is added, so the printed line also tells what the server answered.
    std::map<int, int> statuses;
    std::map<std::string, int> bodies;
    for (const auto& r : replies) {
        ++statuses[r.status];
        ++bodies[Digest(r.body) + (r.status == 200 ? "" : " \"" + r.body.substr(0, r.body.find('\n')) + "\"")];
    }
    std::string statusText, bodyText;
    for (const auto& [status, n] : statuses) statusText += " " + std::to_string(n) + "x" + std::to_string(status);
    for (const auto& [digest, n] : bodies) bodyText += " " + std::to_string(n) + "x" + digest;
    std::printf("renderings of %s (%s), %d at once: in %.1f s;%s; bodies%s\n", name.c_str(),
                fileDigest(sourceFile).c_str(), at_once, seconds, statusText.c_str(), bodyText.c_str());
    std::printf("  peak RSS %.0f MiB (idle %.0f MiB), at most %d ffmpeg at once, slowest heartbeat %.2f s\n", mib(peak),
                mib(idle), mostFFmpeg, slowestBeat);
    server.stop();
    std::filesystem::remove_all(dir);
    return true;
}

// Measures the start-up import of count copies of one photo. The peak is not reset here, so it
// covers the server's whole life from its start. A time-out still prints the figures reached so
// far, marked "NOT all thumbnails", and the function returns false.
bool importPhotos(const std::string& base, const std::string& binary, const std::string& phone, int count) {
    const std::string dir = base + "/import";
    std::filesystem::create_directories(dir + "/media");
    for (int i = 0; i < count; ++i) {
        // Numbering from 1000 gives distinct names: IMG_1000.HEIC, IMG_1001.HEIC and so on.
        std::filesystem::copy_file(phone, dir + "/media/IMG_" + std::to_string(1000 + i) + ".HEIC");
    }
    ServerRun server(dir + "/server", binary, {{"media_paths", {dir + "/media"}}});
    // Taken before the start, because the server begins importing on its own while it comes up.
    const auto start = Clock::now();
    if (const std::string why = server.start(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return false;
    }
    // Needs the process id, so it can only begin once the server has started.
    FFmpegCount ffmpeg(server.pid());
    const bool done = waitForThumbnails(server, count, std::chrono::seconds(1200));
    const int mostFFmpeg = ffmpeg.stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = server.statusKB("VmHWM");
    std::map<std::string, int> thumbs;
    std::string resolutions;
    for (int id = 1; id <= count; ++id) {
        // The sources are identical, so grouping the thumbnails by digest shows at once whether
        // they came out the same. A thumbnail that could not be fetched counts under the digest of
        // an error body or of an empty one.
        ++thumbs[Digest(request(server.port(), "/thumbs/" + std::to_string(id) + ".jpg").body)];
        const auto item = nlohmann::json::parse(
            request(server.port(), "/api/media/" + std::to_string(id), server.token()).body, nullptr, false);
        const std::string resolution = item.is_object() && item.value("resolution", nlohmann::json()).is_string()
                                           ? item["resolution"].get<std::string>()
                                           : "none";
        if (resolutions.find(resolution) == std::string::npos) resolutions += " " + resolution;
    }
    std::string thumbText;
    for (const auto& [digest, n] : thumbs) thumbText += " " + std::to_string(n) + "x" + digest;
    std::printf("import of %d phone photos (%s each): %s in %.1f s; resolution%s; thumbnails%s\n", count,
                fileDigest(phone).c_str(), done ? "all thumbnails" : "NOT all thumbnails", seconds, resolutions.c_str(),
                thumbText.c_str());
    std::printf("  peak RSS %.0f MiB (target at most 1536 MiB), at most %d ffmpeg at once\n", mib(peak), mostFFmpeg);
    server.stop();
    std::filesystem::remove_all(dir);
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : MAVLET_SERVER_BINARY;
    const int atOnce = argc > 2 ? std::atoi(argv[2]) : 24;
    const int phones = argc > 3 ? std::atoi(argv[3]) : 16;
    mavlet::bench::ScratchDir scratch("mavlet-photo-memory-bench");
    // An empty path means that the scratch folder could not be made. The other folders of this run
    // lie inside it.
    if (scratch.path().empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string made = scratch.path() + "/made";
    std::printf("server %s, %u processors\n", binary.c_str(), std::thread::hardware_concurrency());
    // Flat pictures, as small as the files a checker crafts; decoding costs
    // the same whatever they show.
    mavlet::test::makeHEIF(made + "/huge.heic", 11000, 11000);
    mavlet::test::makeHEIF(made + "/camera.heic", 6000, 4000);
    mavlet::test::makeImage(made + "/camera.tiff", 6000, 4000);
    mavlet::test::makeHEIF(made + "/phone.heic", 8064, 6048);
    // In the lines that follow, the call stands to the left of "&& ok", so each load runs even
    // after an earlier one failed. With the operands swapped, the first failure would skip the
    // rest.
    bool ok = renderings(scratch.path(), binary, "huge.heic", made + "/huge.heic", atOnce);
    ok = renderings(scratch.path(), binary, "camera.heic", made + "/camera.heic", atOnce) && ok;
    ok = renderings(scratch.path(), binary, "camera.tiff", made + "/camera.tiff", atOnce) && ok;
    ok = importPhotos(scratch.path(), binary, made + "/phone.heic", phones) && ok;
    return ok ? 0 : 1;
}
