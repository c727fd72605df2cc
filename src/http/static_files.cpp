/*
 * Turns a request path into a file reply, a redirect or an error, either from a folder on disk or
 * from a table held in memory. The disk handler vets the text of the path first, then resolves
 * links and compares real locations, and serves the resolved name rather than the requested one.
 * The in-memory handler builds its lookup tables once, when it is made, and requests then just
 * read them. Redirects are relative and keep the query string.
 */
#include "http/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/middleware.h"

namespace mavlet::http {

namespace {

// Only the haystack is lowered, so the needle must already be lower case: "%2f" then finds "%2F"
// as well.
bool containsNoCase(std::string_view haystack, std::string_view needle) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it != haystack.end();
}

// Compares whole segments, so "a/../b" is caught while "a..b/c" passes. A path ending in a slash
// yields one last, empty segment.
bool hasDotDotSegment(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string_view seg =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

std::optional<std::string> realPath(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

bool isWithin(const std::string& path, const std::string& root) {
    if (path == root) return true;
    // The added slash closes the root's name, so that "/srv/www2" does not count as inside
    // "/srv/www"; "/" already ends in one.
    std::string prefix = root == "/" ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// "/docs/a.txt/" gives "a.txt": trailing slashes go first, or the name would come out empty.
std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string withQuery(const Request& req, std::string location) {
    if (!req.rawQuery().empty()) location += "?" + req.rawQuery();
    return location;
}

}  // namespace

Handler staticDir(std::string root) {
    return [root = std::move(root)](Request& req, ResponseWriter& w) {
        std::string rest = req.pathParam("*");
        // A NUL has to be stopped here, since realpath takes a C string and would resolve just the
        // part before it.
        if (containsNoCase(req.rawPath(), "%2f") || containsNoCase(req.rawPath(), "%5c") ||
            rest.find('\\') != std::string::npos || rest.find('\0') != std::string::npos || hasDotDotSegment(rest)) {
            w.error(400, "invalid URL path");
            return;
        }
        const std::string& urlPath = req.path();
        if (urlPath.size() >= 11 && urlPath.compare(urlPath.size() - 11, 11, "/index.html") == 0) {
            w.redirect(301, withQuery(req, "./"));
            return;
        }
        // The root is resolved as well, because both sides of the comparison must be free of
        // links. It happens per request, so a missing root gives 404.
        auto realRoot = realPath(root);
        auto real = realRoot ? realPath(*realRoot + "/" + rest) : std::nullopt;
        if (!real || !isWithin(*real, *realRoot)) {
            w.error(404, "404 page not found");
            return;
        }
        // Folders are not served: a listing would hand out every file name
        // of a tree that needs no token.
        struct stat st {};
        if (::stat(real->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
            w.error(404, "404 page not found");
            return;
        }
        if (!urlPath.empty() && urlPath.back() == '/') {
            // Seen from "/files/a.txt/", the target "../a.txt" leads to "/files/a.txt".
            w.redirect(301, withQuery(req, "../" + baseName(urlPath)));
            return;
        }
        w.serveFile(req, *real);
    };
}

Handler frontendHandler(std::span<const embedded::File> files) {
    struct Tree {
        std::map<std::string_view, std::string_view> files;
        std::set<std::string, std::less<>> folders;
    };
    // Shared, so that copies of the handler use one tree. The map's views point into the embedded
    // table, while the folder names are copies.
    auto tree = std::make_shared<Tree>();
    for (const embedded::File& f : files) {
        tree->files.emplace(f.name, f.data);
        // "assets/js/app.js" adds the folders "assets" and "assets/js"; the set drops repeats.
        for (size_t slash = f.name.find('/'); slash != std::string_view::npos; slash = f.name.find('/', slash + 1)) {
            tree->folders.emplace(f.name.substr(0, slash));
        }
    }
    return [tree](Request& req, ResponseWriter& w) {
        setPagePolicy(w.headers());
        std::string_view name = req.path();
        if (!name.empty() && name.front() == '/') name.remove_prefix(1);
        auto file = tree->files.find(name);
        // The root path has an empty name and counts as neither file nor folder, so it gets the
        // index page.
        bool isFile = !name.empty() && file != tree->files.end();
        bool isFolder = !name.empty() && tree->folders.count(name) > 0;
        if (!isFile && !isFolder) {
            // Client-side routes of the single-page app and missing files
            // all get the index page, which must never be cached.
            w.headers().set("Cache-Control", "no-cache, no-store, must-revalidate");
            auto index = tree->files.find("index.html");
            if (index == tree->files.end()) {
                w.error(404, "404 page not found");
                return;
            }
            w.serveContent(req, "index.html", index->second);
            return;
        }
        if (name.size() > 6 && name.substr(0, 7) == "assets/") {
            w.headers().set("Cache-Control", "public, max-age=31536000, immutable");
        }
        if (isFolder) {
            // A relative target replaces the last segment, so the name is repeated: "/docs/img"
            // with "img/" becomes "/docs/img/".
            w.redirect(301, withQuery(req, baseName(name) + "/"));
            return;
        }
        // The leading slash is already gone, so the top index page needs its own comparison.
        if (name == "index.html" || (name.size() > 11 && name.substr(name.size() - 11) == "/index.html")) {
            w.redirect(301, withQuery(req, "./"));
            return;
        }
        w.serveContent(req, name, file->second);
    };
}

}  // namespace mavlet::http
