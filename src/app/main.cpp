// Mavlet: a local media-library server for one person's videos and photos.
#include <cstring>

#include "app/app.h"
#include "app/release_info.h"

int main(int argc, char** argv) {
    mavlet::app::RunOptions options;
    // The one option; anything else on the command line is ignored (but kept for a restart).
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--debug") == 0) options.debug = true;
        options.args.emplace_back(argv[i]);
    }
    options.build = mavlet::app::releaseInfo();
    return mavlet::app::Run(options);
}
