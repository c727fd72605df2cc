/*
 * Produces a ZIP archive strictly front to back: each entry is a local header, a raw Deflate
 * stream and a data descriptor, and the central directory is built at the end from the records
 * gathered in central_. Data goes from Write into entry_.piece, through submitPiece and
 * deflatePiece, then through emitPiece and emit into pending_ and the sink. The deflating tasks
 * work only on their own EntryPiece, while the calling thread alone touches the writer's members
 * and so needs no lock. An error recorded by failed() stays in error_, and later BeginEntry,
 * Write, EndEntry and Finish calls return it.
 */
#include "zipstream/writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <thread>

#include "db/writer.h"
#include "platform/utf8.h"

namespace mavlet::zipstream {
namespace {

// put32 writes the lowest byte first, so this one lands in the archive as 50 4B 03 04, which
// begins with the letters "PK".
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;

// Bit 3 tells readers that the CRC and sizes follow the data; bit 11 below marks the name as
// UTF-8.
constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kFlagUTF8 = 1u << 11;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kVersionClassic = 20;
constexpr uint16_t kVersionZip64 = 45;
// The high byte names Unix as the host system, which is what makes readers take the upper half of
// the external attributes as a file mode.
constexpr uint16_t kMadeByUnix = 3u << 8;
constexpr uint16_t kZip64ExtraTag = 0x0001;
constexpr uint32_t kRegularFile0644 = 0100644u << 16;

// Also the marker in a classic field that sends readers to the ZIP64 value, so a real value equal
// to it has to go to ZIP64 too; hence the >= comparisons with it. kMax16 plays the same part for
// the entry count.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFFu;
// zlib counts input in 32 bits: pieces stay well below.
constexpr size_t kMaxPieceSize = 64u << 20;
// Deflate looks back at most this far: the dictionary a piece starts with.
constexpr size_t kWindow = 32u << 10;

void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }

}  // namespace

// What a piece of an entry is deflated from and into.
struct EntryPiece {
    std::string input;
    std::string dictionary;  // the bytes of the entry just before this piece
    int level = 0;
    bool last = false;  // ends the Deflate stream
    std::string output;
    // Taken over the uncompressed input of this piece alone; emitPiece joins it to the entry's
    // running CRC.
    uint32_t crc = 0;
    // Carries a failure from the deflating thread to emitPiece, which turns it into the writer's
    // error.
    bool ok = true;
};

namespace {

// Raw Deflate streams by level, kept by each thread for the pieces it deflates.
class ThreadDeflaters {
public:
    ~ThreadDeflaters() {
        for (auto& [level, z] : streams_) deflateEnd(&z);
    }
    // A reset stream of this level; nullptr when zlib cannot make one.
    z_stream* get(int level) {
        auto found = streams_.find(level);
        // The reset drops the previous piece's history but keeps the level and the allocated
        // memory.
        if (found != streams_.end()) return deflateReset(&found->second) == Z_OK ? &found->second : nullptr;
        // Initialised in place: zlib's state points back at the z_stream.
        z_stream& z = streams_[level];
        // Negative window bits give raw Deflate without zlib's header and checksum, as ZIP
        // requires.
        if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK) return &z;
        // A stream that failed to initialise must not stay in the map: the next call would try to
        // reset it instead of creating it.
        streams_.erase(level);
        return nullptr;
    }

private:
    std::map<int, z_stream> streams_;
};

// One piece as a run of Deflate blocks: primed with the bytes before it, and
// ended by a sync flush on a byte boundary (or by the final block), so the
// pieces of an entry in order form one Deflate stream.
void deflatePiece(EntryPiece& p) {
    const auto* in = reinterpret_cast<const Bytef*>(p.input.data());
    p.crc = static_cast<uint32_t>(crc32_z(crc32(0L, Z_NULL, 0), in, p.input.size()));
    thread_local ThreadDeflaters deflaters;
    z_stream* z = deflaters.get(p.level);
    if (!z) return void(p.ok = false);
    // Matches may reach into these bytes because a reader has already unpacked them from the
    // pieces before. The dictionary has to be set before the first deflate call on the reset
    // stream.
    if (!p.dictionary.empty() && deflateSetDictionary(z, reinterpret_cast<const Bytef*>(p.dictionary.data()),
                                                      static_cast<uInt>(p.dictionary.size())) != Z_OK) {
        return void(p.ok = false);
    }
    const int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
    z->next_in = const_cast<Bytef*>(in);
    // The cast loses nothing, since a piece holds at most bufferSize_ bytes and the constructor
    // caps that at 64 MiB.
    z->avail_in = static_cast<uInt>(p.input.size());
    p.output.resize(deflateBound(z, p.input.size()) + 16);
    size_t produced = 0;
    while (true) {
        // Set anew on each round, as the resize below may move the buffer.
        z->next_out = reinterpret_cast<Bytef*>(p.output.data() + produced);
        z->avail_out = static_cast<uInt>(p.output.size() - produced);
        const int rc = deflate(z, flush);
        produced = p.output.size() - z->avail_out;
        if (rc == Z_STREAM_ERROR) return void(p.ok = false);
        // A sync flush is complete only when all input is consumed and output room is left over; a
        // full buffer may mean that flush bytes are still waiting inside zlib. The final piece has
        // a clear end mark instead.
        const bool done = p.last ? rc == Z_STREAM_END : z->avail_in == 0 && z->avail_out != 0;
        if (done) break;
        if (z->avail_out != 0) return void(p.ok = false);  // no progress with room left
        p.output.resize(p.output.size() * 2);
    }
    p.output.resize(produced);
}

// The last kWindow bytes of `tail` followed by `more`.
void keepWindow(std::string& tail, std::string_view more) {
    if (more.size() >= kWindow) {
        tail.assign(more.substr(more.size() - kWindow));
        return;
    }
    // Pieces may be smaller than the window: with 4,096-byte pieces the tail grows over eight of
    // them to 32 KiB, and from the ninth on the oldest 4,096 bytes drop off.
    tail.append(more);
    if (tail.size() > kWindow) tail.erase(0, tail.size() - kWindow);
}

std::string lowerExtension(std::string_view name) {
    const size_t dot = name.find_last_of('.');
    // A dot in a folder name is no extension: in "a.b/c" a slash follows the last dot, so the
    // result is empty.
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

// Video, audio and picture formats that are compressed already.
constexpr std::array<std::string_view, 30> kCompressedMedia = {
    "mp4", "m4v", "mov", "mkv", "webm", "avi",  "wmv",  "flv", "mpg", "mpeg", "m2ts", "mts", "ts",   "3gp",  "ogv",
    "mp3", "m4a", "aac", "ogg", "oga",  "opus", "flac", "wma", "jpg", "jpeg", "png",  "gif", "webp", "heic", "avif"};
// Uncompressed audio: the fastest level still gains a little.
constexpr std::array<std::string_view, 3> kPlainAudio = {"wav", "aif", "aiff"};

}  // namespace

int LevelFor(std::string_view entryName, int normalLevel) {
    const std::string ext = lowerExtension(entryName);
    if (ext.empty()) return normalLevel;
    // Level 0 still yields a valid Deflate stream, so the headers can state the same method for
    // every entry.
    if (std::find(kCompressedMedia.begin(), kCompressedMedia.end(), ext) != kCompressedMedia.end()) return 0;
    if (std::find(kPlainAudio.begin(), kPlainAudio.end(), ext) != kPlainAudio.end()) return std::min(normalLevel, 1);
    return normalLevel;
}

// hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1; 6
// processors give 3 threads and 16 give 4.
int DefaultThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u)); }

std::string EntryName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const size_t len = platform::DecodeUTF8At(name, i).length;
        // Length 0 is taken as an invalid byte. Only that byte is skipped, so decoding resumes at
        // the very next one and valid text after it survives.
        if (len == 0) {
            out += platform::kReplacementUTF8;
            ++i;
            continue;
        }
        if (len == 1 && name[i] == '\\')
            out.push_back('_');
        else
            out.append(name.substr(i, len));
        i += len;
    }
    return out;
}

// With 1 MiB pieces, an entry of 4 GiB less 1 MiB (4,293,918,720 bytes) counts 4,096 pieces and
// gets a bound of 4,295,360,383. That is past 0xFFFFFFFF, so it takes ZIP64 although its own size
// would fit.
bool NeedsZip64(uint64_t n, size_t pieceSize) {
    // Deflate's worst case for incompressible input: zlib's own bound, a
    // margin for the final block, and for each piece its sync flush and the
    // short stored block before it.
    const uint64_t pieces = n / std::max<size_t>(pieceSize, 1) + 1;
    const uint64_t bound = n + (n >> 12) + (n >> 14) + (n >> 25) + 64 + 32 * pieces;
    // The test on n itself also covers sizes so large that the sum for the bound would wrap
    // around.
    return n >= kMax32 || bound >= kMax32;
}

Writer::Writer(Sink sink, int level, size_t bufferSize, int threads)
    : sink_(std::move(sink)),
      level_(level),
      bufferSize_(std::clamp<size_t>(bufferSize, 4096, kMaxPieceSize)),
      threads_(threads > 0 ? threads : DefaultThreads()) {
    pending_.reserve(bufferSize_ * 2);
}

// Pieces still under way finish before their input goes (the futures wait).
Writer::~Writer() = default;

Status Writer::failed(const std::string& why) {
    // The first error is kept, so later calls report the cause and not a consequence.
    if (!error_) error_ = Error("zip: " + why);
    return *error_;
}

Status Writer::flush() {
    if (pending_.empty()) return OkStatus();
    if (!sink_(pending_)) return failed("output closed");
    offset_ += pending_.size();
    pending_.clear();
    return OkStatus();
}

Status Writer::emit(std::string_view bytes) {
    if (pending_.size() + bytes.size() < bufferSize_) {
        pending_.append(bytes);
        return OkStatus();
    }
    // What is pending precedes these bytes in the archive, so it must reach the sink before they
    // are passed on or buffered.
    if (Status st = flush(); !st) return st;
    if (bytes.size() < bufferSize_) {
        pending_.append(bytes);
        return OkStatus();
    }
    // A whole piece goes on as it is, without a copy.
    if (!sink_(bytes)) return failed("output closed");
    offset_ += bytes.size();
    return OkStatus();
}

Status Writer::BeginEntry(std::string_view name, uint64_t sizeHint) {
    if (error_) return *error_;
    if (finished_) return failed("archive already finished");
    if (inEntry_) {
        if (Status st = EndEntry(); !st) return st;
    }
    CentralRecord rec;
    rec.name = EntryName(name);
    // Checked on the converted name, which can be longer than the given one: an invalid byte
    // becomes the three bytes of U+FFFD. The length field has 16 bits.
    if (rec.name.size() > kMax16) return failed("entry name too long");
    rec.zip64 = NeedsZip64(sizeHint, bufferSize_);
    // Taken after the previous entry has ended and before this header is emitted. It counts bytes
    // still pending, so it is the header's true position in the archive.
    rec.headerOffset = bytesWritten();

    std::string header;
    header.reserve(30 + rec.name.size() + 20);
    put32(header, kLocalSig);
    put16(header, rec.zip64 ? kVersionZip64 : kVersionClassic);
    put16(header, kFlagDescriptor | kFlagUTF8);
    put16(header, kMethodDeflate);
    put16(header, 0);  // time
    put16(header, 0);  // date
    put32(header, 0);  // CRC, in the descriptor
    // Sizes follow in the descriptor; a ZIP64 entry says so by its extra field.
    put32(header, rec.zip64 ? kMax32 : 0);
    put32(header, rec.zip64 ? kMax32 : 0);
    put16(header, static_cast<uint16_t>(rec.name.size()));
    // Two bytes of tag, two of length and two 8-byte sizes make 20.
    put16(header, rec.zip64 ? 20 : 0);
    header += rec.name;
    if (rec.zip64) {
        put16(header, kZip64ExtraTag);
        put16(header, 16);
        put64(header, 0);
        put64(header, 0);
    }
    if (Status st = emit(header); !st) return st;

    // Clears the tail as well: each entry is a Deflate stream of its own and must not refer back
    // to the previous entry's bytes.
    entry_ = Entry{};
    entry_.level = LevelFor(rec.name, level_);
    entry_.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    central_.push_back(std::move(rec));
    inEntry_ = true;
    return OkStatus();
}

Status Writer::submitPiece(bool last) {
    auto piece = std::make_shared<EntryPiece>();
    piece->input = std::move(entry_.piece);
    // Gives the moved-from string a defined empty state; Write reserves a new buffer when more
    // data comes.
    entry_.piece = std::string();
    piece->level = entry_.level;
    piece->last = last;
    // Stored blocks never refer back, so level 0 needs no dictionary. Otherwise the tail is copied
    // before keepWindow adds this piece, because the dictionary must end just where the piece
    // begins.
    if (entry_.level > 0) {
        piece->dictionary = entry_.tail;
        keepWindow(entry_.tail, piece->input);
    }
    // Alone or small: not worth a thread.
    if (threads_ <= 1 || (last && underWay_.empty())) {
        deflatePiece(*piece);
        return emitPiece(*piece);
    }
    underWay_.emplace_back(piece,
                           std::async(std::launch::async | std::launch::deferred, [piece] { deflatePiece(*piece); }));
    // Bounds the memory held in pieces: with 4 threads, queueing a fifth piece waits for the
    // oldest, so at most 4 remain on return. The last piece waits for all, which EndEntry relies
    // on.
    return drainPieces(last ? 0 : static_cast<size_t>(threads_));
}

Status Writer::drainPieces(size_t keep) {
    using namespace std::chrono_literals;
    while (!underWay_.empty()) {
        auto& [piece, done] = underWay_.front();
        // Within the limit, only a front piece that is already done is sent on. A task the library
        // chose to defer never reports ready and runs inside get() below.
        if (underWay_.size() <= keep && done.wait_for(0s) != std::future_status::ready) break;
        done.get();
        // Takes the piece out before pop_front destroys the queue element that `piece` and `done`
        // refer to.
        const std::shared_ptr<EntryPiece> finished = std::move(piece);
        underWay_.pop_front();
        if (Status st = emitPiece(*finished); !st) return st;
    }
    return OkStatus();
}

Status Writer::emitPiece(EntryPiece& piece) {
    if (!piece.ok) return failed("deflate failed");
    // Combining depends on order and on the uncompressed length of the second part, so pieces must
    // arrive here in the order of the entry.
    entry_.crc = static_cast<uint32_t>(crc32_combine(entry_.crc, piece.crc, static_cast<z_off_t>(piece.input.size())));
    entry_.out += piece.output.size();
    return emit(piece.output);
}

Status Writer::Write(std::string_view data) {
    if (error_) return *error_;
    if (!inEntry_) return failed("no open entry");
    if (!central_.back().zip64 && NeedsZip64(entry_.in + data.size(), bufferSize_)) {
        // Not recorded through failed(): the writer stays usable, and the caller can still end the
        // entry with the bytes accepted so far.
        return Error("zip: entry grew past what its sizes can hold");
    }
    entry_.in += data.size();
    while (!data.empty()) {
        if (entry_.piece.capacity() < bufferSize_) entry_.piece.reserve(bufferSize_);
        const size_t take = std::min(data.size(), bufferSize_ - entry_.piece.size());
        entry_.piece.append(data.substr(0, take));
        data.remove_prefix(take);
        // A full piece leaves at once, so an entry whose size is a multiple of bufferSize_ ends
        // with an empty last piece that holds only the final block.
        if (entry_.piece.size() == bufferSize_) {
            if (Status st = submitPiece(false); !st) return st;
        }
    }
    return OkStatus();
}

Status Writer::EndEntry() {
    if (error_) return *error_;
    if (!inEntry_) return OkStatus();
    // Returns only after every piece of the entry has been emitted; before that, entry_.crc and
    // entry_.out are not final.
    if (Status st = submitPiece(true); !st) return st;
    inEntry_ = false;
    CentralRecord& rec = central_.back();
    rec.crc = entry_.crc;
    rec.compressed = entry_.out;
    rec.uncompressed = entry_.in;

    std::string descriptor;
    put32(descriptor, kDescriptorSig);
    put32(descriptor, rec.crc);
    // The width must follow the flag the local header was written with, not the actual sizes, or
    // readers would misjudge the descriptor's length.
    if (rec.zip64) {
        put64(descriptor, rec.compressed);
        put64(descriptor, rec.uncompressed);
    } else {
        put32(descriptor, static_cast<uint32_t>(rec.compressed));
        put32(descriptor, static_cast<uint32_t>(rec.uncompressed));
    }
    return emit(descriptor);
}

Status Writer::AddBytes(std::string_view name, std::string_view data) {
    if (Status st = BeginEntry(name, data.size()); !st) return st;
    if (Status st = Write(data); !st) return st;
    return EndEntry();
}

std::string Writer::centralDirectory() const {
    std::string out;
    for (const CentralRecord& rec : central_) {
        // Independent of the entry's size: a small file that starts past 4 GiB has only its offset
        // in the extra field, 8 bytes of data, while one that is also zip64 has 24.
        const bool offset64 = rec.headerOffset >= kMax32;
        const bool any64 = rec.zip64 || offset64;
        std::string extra;
        if (any64) {
            std::string fields;
            // The format fixes this order, uncompressed before compressed before offset, and
            // allows only values whose classic field holds the marker.
            if (rec.zip64) {
                put64(fields, rec.uncompressed);
                put64(fields, rec.compressed);
            }
            if (offset64) put64(fields, rec.headerOffset);
            put16(extra, kZip64ExtraTag);
            put16(extra, static_cast<uint16_t>(fields.size()));
            extra += fields;
        }
        const uint16_t version = any64 ? kVersionZip64 : kVersionClassic;
        put32(out, kCentralSig);
        put16(out, kMadeByUnix | version);
        put16(out, version);
        put16(out, kFlagDescriptor | kFlagUTF8);
        put16(out, kMethodDeflate);
        put16(out, 0);
        put16(out, 0);
        put32(out, rec.crc);
        put32(out, rec.zip64 ? kMax32 : static_cast<uint32_t>(rec.compressed));
        put32(out, rec.zip64 ? kMax32 : static_cast<uint32_t>(rec.uncompressed));
        put16(out, static_cast<uint16_t>(rec.name.size()));
        put16(out, static_cast<uint16_t>(extra.size()));
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, kRegularFile0644);
        put32(out, offset64 ? kMax32 : static_cast<uint32_t>(rec.headerOffset));
        out += rec.name;
        out += extra;
    }
    return out;
}

std::string Writer::endRecords(uint64_t centralOffset, uint64_t centralSize) const {
    const uint64_t count = central_.size();
    // 65,535 entries already need ZIP64, because 0xFFFF in the classic count is the marker itself.
    const bool zip64 = count >= kMax16 || centralOffset >= kMax32 || centralSize >= kMax32;
    std::string out;
    if (zip64) {
        const uint64_t end64Offset = centralOffset + centralSize;
        put32(out, kEnd64Sig);
        // The record is 56 bytes long; its signature and this field, 12 bytes, are not counted.
        put64(out, 44);  // size of the rest of this record
        put16(out, kMadeByUnix | kVersionZip64);
        put16(out, kVersionZip64);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, centralSize);
        put64(out, centralOffset);
        put32(out, kEnd64LocatorSig);
        put32(out, 0);
        put64(out, end64Offset);
        put32(out, 1);
    }
    const uint16_t count16 = count >= kMax16 ? kMax16 : static_cast<uint16_t>(count);
    put32(out, kEndSig);
    put16(out, 0);
    put16(out, 0);
    put16(out, count16);
    put16(out, count16);
    // A value that fits stays real even beside ZIP64 records; only one that is too large becomes
    // the marker.
    put32(out, clamp32(centralSize));
    put32(out, clamp32(centralOffset));
    put16(out, 0);
    return out;
}

Status Writer::Finish() {
    if (error_) return *error_;
    if (finished_) return failed("archive already finished");
    // Must come before centralOffset is taken, since it may still emit the last piece and its
    // descriptor.
    if (Status st = EndEntry(); !st) return st;
    finished_ = true;
    const uint64_t centralOffset = bytesWritten();
    const std::string central = centralDirectory();
    if (Status st = emit(central); !st) return st;
    if (Status st = emit(endRecords(centralOffset, central.size())); !st) return st;
    // The destructor does not flush, so without this the end of the archive could stay in
    // pending_.
    return flush();
}

}  // namespace mavlet::zipstream
