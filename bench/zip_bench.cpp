// Times the ZIP export over a loopback socket and prints its rate beside a
// floor, with their ratio and the peak resident memory:
//   - random (incompressible) and compressible files of no media type,
//     deflated at the normal level: beside plain zlib on one core at that level;
//   - media files (".mp4" and ".jpg" names, compressed content): beside
//     Info-ZIP's `zip -0` storing the same files.
//
//   zip_bench [MiB per kind (1024)] [files per kind (8)] [media files (200)]
//
// Targets: at least 0.8 times plain zlib, at least 0.6 times `zip -0`, with
// memory that does not grow with the archive. The program only reports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/core/handler.h"
#include "app/routes.h"
#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"
#include "http/router.h"
#include "http/server.h"
#include "zipstream/writer.h"

// Runs the real server and its client in one process, the server on its own thread, against a
// throwaway database and media folder. For each kind of content in turn, main writes the files,
// inserts one row per file, reads the files once to fill the page cache, times the reference run,
// then times the export of those rows. The server must be listening before the first export, and
// the database closes only after the serving thread has been joined.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace zipstream = mavlet::zipstream;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "zip_bench: %s\n", what.c_str());
    std::exit(1);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Linux reports ru_maxrss in KiB, hence the division. It is a high-water mark for the whole
// process, so it includes the server thread and this program's own buffers, leaves out the zip
// child, and never falls from one kind to the next.
long peakRSSMiB() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// write may accept only part of the data, so the loop resumes at the first unwritten byte until
// all is written.
void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) die("write");
        done += static_cast<size_t>(n);
    }
}

// One file of `bytes`: random (xorshift) or text that compresses well.
void makeFile(const std::string& path, uint64_t bytes, bool random, uint64_t seed) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) die("create " + path);
    std::string block;
    // The state must not be zero, because xorshift would then yield zeros forever. Seeds start at
    // 1, which gives 2654435762, and each file gets its own sequence.
    uint64_t x = seed * 2654435761u + 1;
    uint64_t line = 0;
    for (uint64_t done = 0; done < bytes;) {
        block.clear();
        // Builds about 1 MiB at a time, so large files need little memory. Random blocks come to
        // exactly 1 MiB (131072 steps of 8 bytes), while text blocks overshoot by part of a line.
        while (block.size() < (1u << 20)) {
            if (random) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                block.append(reinterpret_cast<const char*>(&x), sizeof x);
            } else {
                block += "line " + std::to_string(++line) + " of file " + std::to_string(seed) +
                         ": the quick brown fox jumps over the lazy dog near the river bank\n";
            }
        }
        // Cuts only the last block, so the file ends at exactly the requested size, perhaps in the
        // middle of a line.
        const uint64_t take = std::min<uint64_t>(block.size(), bytes - done);
        block.resize(take);
        writeAll(fd, block);
        done += take;
    }
    ::close(fd);
}

// Plain zlib over the same files: raw Deflate and CRC at the same level.
double plainZlibSeconds(const std::vector<std::string>& files) {
    std::vector<char> in(1 << 20), out(zipstream::kDefaultBufferSize);
    const auto start = Clock::now();
    for (const auto& path : files) {
        z_stream z{};
        // Negative window bits select raw Deflate without the zlib header and trailer, which is
        // why the CRC is computed separately below.
        if (deflateInit2(&z, zipstream::kDefaultLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            die("zlib");
        int fd = ::open(path.c_str(), O_RDONLY);
        uLong crc = crc32(0, Z_NULL, 0);
        while (true) {
            const ssize_t n = ::read(fd, in.data(), in.size());
            if (n < 0) die("read");
            crc = crc32_z(crc, reinterpret_cast<Bytef*>(in.data()), static_cast<size_t>(n));
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = static_cast<uInt>(n);
            // A read of 0 bytes marks the end of the file. That pass still has to run, with no
            // input and Z_FINISH, to flush what deflate holds back.
            const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
            int rc;
            // A full output buffer means more output may be pending, so deflate is called again.
            // When finishing, the loop goes on until Z_STREAM_END. Each round overwrites the
            // buffer, since the compressed bytes are not needed.
            do {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                rc = deflate(&z, flush);
            } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
            if (n == 0) break;
        }
        ::close(fd);
        deflateEnd(&z);
        if (crc == 0x12345678) std::printf(" ");  // keeps the CRC from being optimised away
    }
    return secondsSince(start);
}

// Info-ZIP storing the files (-0, names without folders) into /dev/null;
// negative when zip cannot be run.
double zipStoreSeconds(const std::vector<std::string>& files) {
    std::vector<std::string> args = {
        "zip", "-0", "-q", "-j", "-",
    };
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    // These pointers refer to the strings inside args, so args must not change or go away before
    // the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The "-" argument makes zip write the archive to standard output, which is redirected here so
    // that no disk write is timed.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "zip", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A zip that started but failed or was killed counts as not run, so its time never becomes a
    // reference.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return secondsSince(start);
}

// POST /api/export/zip on a fresh connection; the body is counted, not kept.
uint64_t exportOverLoopback(int port, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    const std::string req =
        "POST /api/export/zip HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the program.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) die("send");
    std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    std::string head;
    // "Connection: close" lets the end of the stream mark the end of the reply, so the length
    // headers need no parsing. The total counts every byte received, response headers included.
    while (true) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) die("recv");
        if (n == 0) break;
        // Keeps just enough of the start to check the status. If the first read brings 5 bytes,
        // the next one adds up to 64 more.
        if (head.size() < 12) head.append(buf.data(), static_cast<size_t>(std::min<ssize_t>(n, 64)));
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    // The compared text is 12 characters long, so an empty or shorter reply fails here too.
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) die("export failed: " + head);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int files = argc > 2 ? std::atoi(argv[2]) : 8;
    const int mediaFiles = argc > 3 ? std::atoi(argv[3]) : 200;
    // atoi and strtoull give 0 for text that is not a number, so such arguments end up here as
    // well. The check also rules out a division by zero below.
    if (mib == 0 || files <= 0 || mediaFiles <= 0)
        die("usage: zip_bench [MiB per kind] [files per kind] [media files]");

    char tmpl[] = "/tmp/zip_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    const std::string dir = tmpl;
    // Declared before the database and the server, so it is destroyed after them and the folder
    // goes last.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    const std::string mediaDir = dir + "/media";
    std::filesystem::create_directories(mediaDir);

    auto opened = mavlet::db::OpenTuned(dir, mavlet::config::DBTuning{});
    if (!opened) die(opened.error().message);
    mavlet::db::DB database = *opened;
    if (!mavlet::db::Migrate(*database)) die("migrate");

    auto cfg = std::make_shared<mavlet::config::Config>();
    cfg->DataDir = dir;
    cfg->MediaPaths.set(std::vector<std::string>{mediaDir});
    mavlet::app::Runtime runtime;
    auto handler = mavlet::api::New(database, cfg, runtime.tasks, runtime.runs, {});
    auto router = std::make_shared<mavlet::http::Router>();
    for (const auto& spec : mavlet::app::routeTable()) {
        auto bound = mavlet::app::boundRoute(spec, handler);
        if (bound) router->handle(spec.method, spec.path, std::move(*bound));
    }
    mavlet::http::Server server(router->handler());
    // Port 0 lets the system pick a free port, which server.port() supplies for the exports.
    if (!server.Listen("127.0.0.1", 0)) die("listen");
    std::thread serving([&] { (void)server.Serve(); });

    std::printf("zip_bench: %llu MiB per kind in %d files (media: %d files), Deflate level %d, %d threads\n",
                static_cast<unsigned long long>(mib), files, mediaFiles, zipstream::kDefaultLevel,
                zipstream::DefaultThreads());
    int64_t nextId = 0;
    enum class Kind { Random, Compressible, Media };
    for (const Kind kind : {Kind::Random, Kind::Compressible, Kind::Media}) {
        const bool media = kind == Kind::Media;
        const char* label = kind == Kind::Random ? "random" : kind == Kind::Compressible ? "compressible" : "media";
        const int count = media ? mediaFiles : files;
        // Integer division drops the remainder: 1024 MiB over 200 files gives 5368709 bytes each.
        // The input size below is therefore recomputed from perFile (1073741800 bytes), not taken
        // from mib.
        const uint64_t perFile = (mib << 20) / static_cast<uint64_t>(count);
        std::vector<std::string> paths;
        std::string ids;
        for (int i = 0; i < count; ++i) {
            const std::string ext = !media ? ".bin" : i % 2 ? ".jpg" : ".mp4";
            const std::string name = std::string(label) + std::to_string(i) + ext;
            paths.push_back(mediaDir + "/" + name);
            // Media files get random bytes, standing for content that is already compressed.
            makeFile(paths.back(), perFile, kind != Kind::Compressible, static_cast<uint64_t>(i + 1));
            // The path column takes the bare name, as the files lie directly in the one configured
            // media folder. nextId runs on across the kinds, so the "Z" values stay distinct:
            // Z10001, Z10002 and so on.
            auto row = database->Writer().Exec(
                "INSERT INTO media (chiffre, original_name, media_type, path) VALUES (?, ?, ?, ?)",
                "Z" + std::to_string(10000 + ++nextId), name, i % 2 && media ? "photo" : "video", name);
            if (!row) die(row.error().message);
            // Collects the ids the database assigned, giving a list such as 1,2,3 for the JSON
            // array in the request.
            ids += (ids.empty() ? "" : ",") + std::to_string(row->lastInsertId);
        }
        const uint64_t input = perFile * static_cast<uint64_t>(count);
        // The first pass warms the page cache for both runs.
        (void)plainZlibSeconds(paths);
        const double floorSeconds = media ? zipStoreSeconds(paths) : plainZlibSeconds(paths);
        // The timed span covers connecting, sending the request and receiving the last byte.
        const auto start = Clock::now();
        const uint64_t archive = exportOverLoopback(server.port(), "{\"ids\":[" + ids + "]}");
        const double exportSeconds = secondsSince(start);
        const double exportRate = input / exportSeconds / (1 << 20);
        const double floorRate = input / floorSeconds / (1 << 20);
        // A negative time means zip gave no result. The floorRate computed above is then
        // meaningless and is not printed.
        if (floorSeconds < 0) {
            std::printf("%-13s zip -0 could not run   export %8.1f MiB/s\n", label, exportRate);
        } else {
            std::printf(
                "%-13s %s %8.1f MiB/s   export %8.1f MiB/s   ratio %.2f (target >= %.2f)   "
                "archive %llu MiB   peak RSS %ld MiB\n",
                label, media ? "zip -0    " : "plain zlib", floorRate, exportRate, exportRate / floorRate,
                media ? 0.6 : 0.8, static_cast<unsigned long long>(archive >> 20), peakRSSMiB());
        }
        // Frees the space before the next kind is written, so only one kind is on disk at a time.
        // The rows stay, but later requests list only their own ids.
        for (const auto& p : paths) std::filesystem::remove(p);
    }
    // Shutdown has to come before join, which waits for Serve to return. Closing the database last
    // keeps it open for as long as the serving thread runs.
    server.Shutdown(std::chrono::milliseconds(1000));
    serving.join();
    database->Close();
    return 0;
}
