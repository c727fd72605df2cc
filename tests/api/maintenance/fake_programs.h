// Shell scripts standing in for external programs, found first on the search
// path while the fixture lives (the previous PATH comes back afterwards).
#pragma once

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "support/testsupport.h"

namespace mavlet::api::test {

class FakePrograms {
public:
    // keepSystemPath false leaves only the fake folder on the search path, so
    // a program not written here is not found at all.
    explicit FakePrograms(bool keepSystemPath = true) {
        const char* old = std::getenv("PATH");
        hadPath_ = old != nullptr;
        if (old) oldPath_ = old;
        const std::string path = keepSystemPath && hadPath_ ? dir_.path() + ":" + oldPath_ : dir_.path();
        ::setenv("PATH", path.c_str(), 1);
    }
    ~FakePrograms() {
        if (hadPath_)
            ::setenv("PATH", oldPath_.c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // A program that prints `output` and exits with `exitCode`; each start
    // appends a line to countFile(name). Only shell built-ins are used, so the
    // script runs with nothing else on the search path.
    void add(const std::string& name, const std::string& output, int exitCode = 0) {
        std::string script = "#!/bin/sh\necho started >> '" + countFile(name) + "'\n";
        size_t start = 0;
        while (start <= output.size()) {
            size_t end = output.find('\n', start);
            if (end == std::string::npos) end = output.size();
            script += "printf '%s\\n' '" + quoted(output.substr(start, end - start)) + "'\n";
            start = end + 1;
        }
        script += "exit " + std::to_string(exitCode) + "\n";
        mavlet::test::writeFile(dir_.file(name), script);
        ::chmod(dir_.file(name).c_str(), 0755);
    }
    // A program that runs `body` as a shell script.
    void addScript(const std::string& name, const std::string& body) {
        mavlet::test::writeFile(dir_.file(name), "#!/bin/sh\n" + body);
        ::chmod(dir_.file(name).c_str(), 0755);
    }
    // Where the program `name` lies.
    std::string path(const std::string& name) const { return dir_.file(name); }
    std::string countFile(const std::string& name) const { return dir_.file(name + ".starts"); }
    // How often the program was started so far.
    int starts(const std::string& name) const {
        if (!mavlet::test::exists(countFile(name))) return 0;
        const std::string text = mavlet::test::readFile(countFile(name));
        int n = 0;
        for (char c : text) n += c == '\n';
        return n;
    }

private:
    static std::string quoted(const std::string& text) {
        std::string out;
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out;
    }

    mavlet::test::TempDir dir_;
    std::string oldPath_;
    bool hadPath_ = false;
};

}  // namespace mavlet::api::test
