#include "http/static_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "http/internal.h"

namespace mavlet::http {

namespace {

bool containsNoCase(std::string_view haystack, std::string_view needle) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it != haystack.end();
}

bool hasDotDotSegment(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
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
    std::string prefix = root == "/" ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string withQuery(const Request& req, std::string location) {
    if (!req.rawQuery().empty()) location += "?" + req.rawQuery();
    return location;
}

std::string urlPathEscape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || std::string_view("-._~/!$&'()*+,;=:@").find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        }
    }
    // A first segment holding ':' would read as a scheme.
    if (out.find(':') != std::string::npos && out.find(':') < out.find('/')) out = "./" + out;
    return out;
}

void listFolder(const Request& req, ResponseWriter& w, const std::string& folder, std::time_t modified) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) name += "/";
            names.push_back(std::move(name));
        }
        ::closedir(dir);
    } else {
        w.error(500, "Error reading directory");
        return;
    }
    std::sort(names.begin(), names.end());
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const std::string& name : names) {
        body += "<a href=\"" + detail::htmlEscape(urlPathEscape(name)) + "\">" + detail::htmlEscape(name) + "</a>\n";
    }
    body += "</pre>\n";
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    w.serveContent(req, "", body, modified);
}

}  // namespace

Handler staticDir(std::string root) {
    return [root = std::move(root)](Request& req, ResponseWriter& w) {
        std::string rest = req.pathParam("*");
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
        auto realRoot = realPath(root);
        auto real = realRoot ? realPath(*realRoot + "/" + rest) : std::nullopt;
        if (!real || !isWithin(*real, *realRoot)) {
            w.error(404, "404 page not found");
            return;
        }
        struct stat st {};
        if (::stat(real->c_str(), &st) != 0) {
            w.error(404, "404 page not found");
            return;
        }
        bool slashEnd = !urlPath.empty() && urlPath.back() == '/';
        if (S_ISDIR(st.st_mode)) {
            if (!slashEnd) {
                w.redirect(301, withQuery(req, baseName(urlPath) + "/"));
                return;
            }
            struct stat indexSt {};
            std::string index = *real + "/index.html";
            if (::stat(index.c_str(), &indexSt) == 0 && S_ISREG(indexSt.st_mode)) {
                w.serveFile(req, index);
                return;
            }
            listFolder(req, w, *real, st.st_mtime);
            return;
        }
        if (slashEnd) {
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
    auto tree = std::make_shared<Tree>();
    for (const embedded::File& f : files) {
        tree->files.emplace(f.name, f.data);
        for (size_t slash = f.name.find('/'); slash != std::string_view::npos; slash = f.name.find('/', slash + 1)) {
            tree->folders.emplace(f.name.substr(0, slash));
        }
    }
    return [tree](Request& req, ResponseWriter& w) {
        std::string_view name = req.path();
        if (!name.empty() && name.front() == '/') name.remove_prefix(1);
        auto file = tree->files.find(name);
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
            w.redirect(301, withQuery(req, baseName(name) + "/"));
            return;
        }
        if (name == "index.html" || (name.size() > 11 && name.substr(name.size() - 11) == "/index.html")) {
            w.redirect(301, withQuery(req, "./"));
            return;
        }
        w.serveContent(req, name, file->second);
    };
}

}  // namespace mavlet::http
