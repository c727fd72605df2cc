/*
 * Reads the first 20 bytes of two files and compares what they say about the target machine.
 * CheckSameELF takes the reference first, then the candidate, through readIdentity, and wants
 * class, byte order and machine to agree. Nothing beyond the header is looked at, so a truncated
 * or damaged body passes here.
 */
#include "updater/elf_check.h"

#include <array>
#include <cstring>
#include <elf.h>
#include <fstream>

namespace mavlet::updater {
namespace {

struct ELFIdentity {
    unsigned char cls = 0;
    unsigned char data = 0;
    uint16_t machine = 0;
};

// Reads e_ident and e_machine, which sit at the same offsets in both classes.
Result<ELFIdentity> readIdentity(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // e_ident fills bytes 0 to 15, e_type 16 and 17, e_machine 18 and 19, so 20 bytes suffice and
    // a shorter file fails the read.
    std::array<unsigned char, 20> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size()))
        return Error(path + ": too short for an ELF header");
    if (std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) return Error(path + ": not an ELF executable");
    ELFIdentity id;
    id.cls = head[EI_CLASS];
    id.data = head[EI_DATA];
    // e_machine in the file's own byte order.
    id.machine = id.data == ELFDATA2MSB ? static_cast<uint16_t>(head[18] << 8 | head[19])
                                        : static_cast<uint16_t>(head[19] << 8 | head[18]);
    return id;
}

}  // namespace

Status CheckSameELF(const std::string& candidate, const std::string& reference) {
    auto mine = readIdentity(reference);
    if (!mine) return mine.error();
    auto theirs = readIdentity(candidate);
    if (!theirs) return Error("not an executable for this machine: " + theirs.error().message);
    if (theirs->cls != mine->cls || theirs->data != mine->data || theirs->machine != mine->machine) {
        return Error("not an executable for this machine (ELF class or machine differs)");
    }
    return OkStatus();
}

}  // namespace mavlet::updater
