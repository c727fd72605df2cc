// Mavlet: a local media-library server for one person's videos and photos.
#include <cstdio>
#include <cstring>

#include "app/app.h"

int main(int argc, char** argv) {
    bool debug = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--debug") == 0) {
            debug = true;
        } else {
            std::fprintf(stderr, "usage: %s [--debug]\n", argv[0]);
            return 2;
        }
    }
    return mavlet::app::Run(debug);
}
