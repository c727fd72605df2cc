// An archive written into a file, as a sink the writer cannot seek.
#pragma once

#include <cstdio>
#include <string>

#include "zipstream/writer.h"

namespace mavlet::test {

class FileSink {
public:
    explicit FileSink(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {}
    ~FileSink() { close(); }
    zipstream::Sink sink() {
        return [this](std::string_view bytes) {
            ++calls_;
            return f_ && std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size();
        };
    }
    void close() {
        if (f_) std::fclose(f_);
        f_ = nullptr;
    }
    int calls() const { return calls_; }

private:
    FILE* f_;
    int calls_ = 0;
};

}  // namespace mavlet::test
