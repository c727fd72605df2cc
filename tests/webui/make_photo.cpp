// Writes one test photo for the browser tests, which have no HEIF encoder of
// their own: make_photo <path> <width> <height>. The format follows the
// extension (.heic by libheif, as the C++ tests make theirs).
#include <exception>
#include <iostream>
#include <string>

#include "support/media_fixtures.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: make_photo <path> <width> <height>\n";
        return 2;
    }
    try {
        mavlet::test::makePhoto(argv[1], std::stoi(argv[2]), std::stoi(argv[3]), 1);
    } catch (const std::exception& err) {
        std::cerr << "make_photo: " << err.what() << "\n";
        return 1;
    }
    return 0;
}
