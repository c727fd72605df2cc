// Mavlet: a local media-library server for one person's videos and photos.
#include <cstring>

#include "app/app.h"

int main(int argc, char** argv) {
    // The one option; anything else on the command line is ignored.
    bool debug = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--debug") == 0) debug = true;
    }
    return mavlet::app::Run(debug);
}
