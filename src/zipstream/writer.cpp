#include "zipstream/writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace mavlet::zipstream {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;

constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kFlagUTF8 = 1u << 11;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kVersionClassic = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kMadeByUnix = 3u << 8;
constexpr uint16_t kZip64ExtraTag = 0x0001;
constexpr uint32_t kRegularFile0644 = 0100644u << 16;

constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFFu;
// zlib counts input in 32 bits; larger writes are fed in pieces.
constexpr size_t kMaxPiece = 1u << 30;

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

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

struct Writer::Deflater {
    z_stream z{};
    bool ready = false;
    uint32_t crc = 0;
    uint64_t in = 0;
    uint64_t out = 0;
    ~Deflater() {
        if (ready) deflateEnd(&z);
    }
};

std::string EntryName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const size_t len = utf8SequenceLength(name, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (len == 1 && name[i] == '\\') out.push_back('_');
        else out.append(name.substr(i, len));
        i += len;
    }
    return out;
}

bool NeedsZip64(uint64_t n) {
    // Deflate's worst case for incompressible input (zlib's own bound plus
    // a margin for the final block).
    const uint64_t bound = n + (n >> 12) + (n >> 14) + (n >> 25) + 64;
    return n >= kMax32 || bound >= kMax32;
}

Writer::Writer(Sink sink, int level, size_t bufferSize)
    : sink_(std::move(sink)),
      level_(level),
      bufferSize_(std::max<size_t>(bufferSize, 4096)),
      deflater_(std::make_unique<Deflater>()),
      scratch_(std::max<size_t>(bufferSize, 4096)) {
    pending_.reserve(bufferSize_ * 2);
    if (deflateInit2(&deflater_->z, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
        deflater_->ready = true;
    } else {
        error_ = Error("zip: deflate init failed");
    }
}

Writer::~Writer() = default;

Status Writer::failed(const std::string& why) {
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
    pending_.append(bytes);
    if (pending_.size() >= bufferSize_) return flush();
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
    if (rec.name.size() > kMax16) return failed("entry name too long");
    rec.zip64 = NeedsZip64(sizeHint);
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
    put16(header, rec.zip64 ? 20 : 0);
    header += rec.name;
    if (rec.zip64) {
        put16(header, kZip64ExtraTag);
        put16(header, 16);
        put64(header, 0);
        put64(header, 0);
    }
    if (Status st = emit(header); !st) return st;

    if (deflateReset(&deflater_->z) != Z_OK) return failed("deflate reset failed");
    deflater_->crc = crc32(0L, Z_NULL, 0);
    deflater_->in = 0;
    deflater_->out = 0;
    central_.push_back(std::move(rec));
    inEntry_ = true;
    return OkStatus();
}

Status Writer::deflateInto(std::string_view data, int flushMode) {
    z_stream& z = deflater_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    while (true) {
        z.next_out = reinterpret_cast<Bytef*>(scratch_.data());
        z.avail_out = static_cast<uInt>(scratch_.size());
        const int rc = deflate(&z, flushMode);
        if (rc == Z_STREAM_ERROR) return failed("deflate failed");
        const size_t produced = scratch_.size() - z.avail_out;
        deflater_->out += produced;
        if (produced > 0) {
            if (Status st = emit(std::string_view(scratch_.data(), produced)); !st) return st;
        }
        if (flushMode == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
    }
    return OkStatus();
}

Status Writer::Write(std::string_view data) {
    if (error_) return *error_;
    if (!inEntry_) return failed("no open entry");
    if (!central_.back().zip64 && NeedsZip64(deflater_->in + data.size())) {
        return Error("zip: entry grew past what its sizes can hold");
    }
    while (!data.empty()) {
        const std::string_view piece = data.substr(0, kMaxPiece);
        deflater_->crc = crc32_z(deflater_->crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
        deflater_->in += piece.size();
        if (Status st = deflateInto(piece, Z_NO_FLUSH); !st) return st;
        data.remove_prefix(piece.size());
    }
    return OkStatus();
}

Status Writer::EndEntry() {
    if (error_) return *error_;
    if (!inEntry_) return OkStatus();
    if (Status st = deflateInto({}, Z_FINISH); !st) return st;
    inEntry_ = false;
    CentralRecord& rec = central_.back();
    rec.crc = deflater_->crc;
    rec.compressed = deflater_->out;
    rec.uncompressed = deflater_->in;

    std::string descriptor;
    put32(descriptor, kDescriptorSig);
    put32(descriptor, rec.crc);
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
        const bool offset64 = rec.headerOffset >= kMax32;
        const bool any64 = rec.zip64 || offset64;
        std::string extra;
        if (any64) {
            std::string fields;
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
    const bool zip64 = count >= kMax16 || centralOffset >= kMax32 || centralSize >= kMax32;
    std::string out;
    if (zip64) {
        const uint64_t end64Offset = centralOffset + centralSize;
        put32(out, kEnd64Sig);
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
    put32(out, clamp32(centralSize));
    put32(out, clamp32(centralOffset));
    put16(out, 0);
    return out;
}

Status Writer::Finish() {
    if (error_) return *error_;
    if (finished_) return failed("archive already finished");
    if (Status st = EndEntry(); !st) return st;
    finished_ = true;
    const uint64_t centralOffset = bytesWritten();
    const std::string central = centralDirectory();
    if (Status st = emit(central); !st) return st;
    if (Status st = emit(endRecords(centralOffset, central.size())); !st) return st;
    return flush();
}

}  // namespace mavlet::zipstream
