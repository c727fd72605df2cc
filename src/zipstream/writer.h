// A ZIP archive written front to back while it is sent, so it never needs a
// seekable output: every entry is Deflate-compressed with a data descriptor
// after its data (CRC and sizes are known only then), names are UTF-8 and no
// modification time is set. ZIP64 records are used where the classic fields
// cannot hold a value: entries of 4 GiB and more (decided per entry from the
// size known before copying), entries that start past 4 GiB, and archives of
// 65,535 entries or more.
//
//   zipstream::Writer zip([&](std::string_view bytes) { return w.writeChunk(bytes); });
//   zip.AddBytes("metadata.json", text);
//   zip.BeginEntry("media/a.mp4", size); zip.Write(piece)...; zip.EndEntry();
//   zip.Finish();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace mavlet::zipstream {

// Receives the archive's bytes in order; false when the output is gone.
using Sink = std::function<bool(std::string_view bytes)>;

inline constexpr int kDefaultLevel = 6;
inline constexpr size_t kDefaultBufferSize = 256 * 1024;

// The name as stored: "\" becomes "_" (it would read as a folder separator on
// some systems) and invalid UTF-8 is replaced with U+FFFD.
std::string EntryName(std::string_view name);

// Whether an entry of this many uncompressed bytes needs ZIP64 sizes: its
// compressed form may grow past what 32 bits hold.
bool NeedsZip64(uint64_t uncompressedSize);

class Writer {
public:
    explicit Writer(Sink sink, int level = kDefaultLevel, size_t bufferSize = kDefaultBufferSize);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Starts an entry; sizeHint is the uncompressed size expected (it decides
    // ZIP64). An entry still open is ended first.
    Status BeginEntry(std::string_view name, uint64_t sizeHint);
    // Adds bytes to the open entry. An entry without ZIP64 refuses bytes that
    // could overflow its 32-bit sizes (nothing of them is written).
    Status Write(std::string_view data);
    // Ends the open entry with the CRC and sizes of what was written, so an
    // entry cut short by a failed copy is still a valid (shorter) entry.
    Status EndEntry();
    // Ends an open entry and writes the central directory; later calls fail.
    Status Finish();

    // One whole entry from memory.
    Status AddBytes(std::string_view name, std::string_view data);

    uint64_t bytesWritten() const { return offset_ + pending_.size(); }
    size_t entries() const { return central_.size(); }

private:
    struct CentralRecord {
        std::string name;
        uint32_t crc = 0;
        uint64_t compressed = 0;
        uint64_t uncompressed = 0;
        uint64_t headerOffset = 0;
        bool zip64 = false;
    };

    Status emit(std::string_view bytes);
    Status flush();
    Status deflateInto(std::string_view data, int flushMode);
    std::string centralDirectory() const;
    std::string endRecords(uint64_t centralOffset, uint64_t centralSize) const;
    Status failed(const std::string& why);

    Sink sink_;
    int level_;
    size_t bufferSize_;
    struct Deflater;
    std::unique_ptr<Deflater> deflater_;
    std::string pending_;  // bytes not yet handed to the sink
    std::vector<char> scratch_;
    uint64_t offset_ = 0;  // bytes already handed to the sink
    std::vector<CentralRecord> central_;
    bool inEntry_ = false;
    bool finished_ = false;
    std::optional<Error> error_;
};

}  // namespace mavlet::zipstream
