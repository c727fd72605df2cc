// A ZIP archive written front to back while it is sent, so it never needs a
// seekable output: every entry is Deflate-compressed with a data descriptor
// after its data (CRC and sizes are known only then), names are UTF-8 and no
// modification time is set. Entries whose names mark already-compressed media
// (video, audio, JPEG, PNG, ...) go into Deflate's stored blocks (level 0);
// the others use the writer's level. An entry is cut into pieces that are
// deflated on several threads and sent in order as one Deflate stream. ZIP64 records are used where the classic fields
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
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/writer.h"
#include "platform/result.h"

namespace mavlet::zipstream {

// Receives the archive's bytes in order; false when the output is gone.
using Sink = std::function<bool(std::string_view bytes)>;

inline constexpr int kDefaultLevel = 6;
// Also the size of the pieces an entry is deflated in.
inline constexpr size_t kDefaultBufferSize = 1024 * 1024;

// The level an entry of this name is deflated at: 0 (stored blocks) for
// formats that are compressed already, where Deflate would only spend time,
// else `normalLevel`.
int LevelFor(std::string_view entryName, int normalLevel);

// Threads that deflate the pieces of an entry: half the processors, 1 to 4.
int DefaultThreads();

// The name as stored: "\" becomes "_" (it would read as a folder separator on
// some systems) and invalid UTF-8 is replaced with U+FFFD.
std::string EntryName(std::string_view name);

// Whether an entry of this many uncompressed bytes, deflated in pieces of
// `pieceSize`, needs ZIP64 sizes: its compressed form may grow past what 32
// bits hold.
bool NeedsZip64(uint64_t uncompressedSize, size_t pieceSize = kDefaultBufferSize);

// A piece of an entry on its way through a deflating thread.
struct EntryPiece;

class Writer {
public:
    // threads 1 deflates on the calling thread only; 0 takes DefaultThreads().
    explicit Writer(Sink sink, int level = kDefaultLevel, size_t bufferSize = kDefaultBufferSize, int threads = 0);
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

    // The open entry's running state.
    struct Entry {
        int level = 0;
        uint32_t crc = 0;
        uint64_t in = 0;    // bytes taken in
        uint64_t out = 0;   // compressed bytes sent on
        std::string piece;  // input of the piece being filled
        std::string tail;   // the last 32 KiB before it: the next piece's dictionary
    };

    Status emit(std::string_view bytes);
    Status flush();
    // Hands the filled piece to the deflaters (the last one ends the stream).
    Status submitPiece(bool last);
    // Sends on finished pieces in order: all of them, or while more than
    // `keep` are under way.
    Status drainPieces(size_t keep);
    Status emitPiece(EntryPiece& piece);
    std::string centralDirectory() const;
    std::string endRecords(uint64_t centralOffset, uint64_t centralSize) const;
    Status failed(const std::string& why);

    Sink sink_;
    int level_;
    size_t bufferSize_;
    int threads_;
    Entry entry_;
    std::deque<std::pair<std::shared_ptr<EntryPiece>, std::future<void>>> underWay_;
    std::string pending_;  // bytes not yet handed to the sink
    uint64_t offset_ = 0;  // bytes already handed to the sink
    std::vector<CentralRecord> central_;
    bool inEntry_ = false;
    bool finished_ = false;
    std::optional<Error> error_;
};

}  // namespace mavlet::zipstream
