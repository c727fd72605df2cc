/*
 * Holds the fixed table of installable packages and looks rows up by pip name. The table is built
 * once, on the first call, and handed out by reference, so the pointers from FindSpec and in
 * Manager::Status stay usable while the program runs.
 */
#include "pypkg/pypkg.h"

namespace mavlet::pypkg {

// The values are positional and must follow the field order of Spec. PipName must be unique,
// because it is also the key of the installation states. ImportName must be the real module name,
// which can differ from the pip name: "opencv-python" is imported as cv2 and "pillow" as PIL. With
// a wrong one, a package would still show as missing after pip succeeded.
const std::vector<Spec>& KnownPackages() {
    static const std::vector<Spec> list = {
        {"transformers",
         "transformers",
         "transformers",
         "~500 MB (+ torch)",
         "Apache-2.0",
         "HuggingFace pipelines — enable the NSFW ensemble of two ViT image classifiers, more precise than the "
         "CLIP fallback alone.",
         {"nsfw-classification"},
         false},
        {"torch",
         "torch",
         "torch",
         "~800 MB",
         "BSD-3-Clause",
         "PyTorch runtime — required by transformers (will be pulled in automatically)",
         {"nsfw-classification"},
         false},
        {"deepface",
         "deepface",
         "deepface",
         "~30 MB (+ ~80 MB age model on first use)",
         "MIT",
         "Face analysis library — provides Age-VGG16 model. Part of the commercial age-estimation ensemble.",
         {"age-estimation"},
         true},
        {"onnxruntime",
         "onnxruntime",
         "onnxruntime",
         "~15 MB",
         "MIT",
         "ONNX Runtime — runs DEX (IMDB-WIKI, Apache-2.0) and OpenVINO age-gender (Apache-2.0) models for the "
         "ensemble.",
         {"age-estimation"},
         true},
        {"opencv-python",
         "opencv-python",
         "cv2",
         "~50 MB",
         "Apache-2.0",
         "OpenCV — Haar cascade + YuNet face detection + BRISQUE quality + image preprocessing. Enables "
         "face-detection ensemble, age-estimation and quality-assessment.",
         {"face-detection", "age-estimation", "quality-assessment"},
         false},
        {"mediapipe",
         "mediapipe",
         "mediapipe",
         "~150 MB",
         "Apache-2.0",
         "Google MediaPipe — BlazeFace detector for the face-detection ensemble. Handles profiles and small faces "
         "much better than Haar alone.",
         {"face-detection"},
         false},
        {"scikit-image",
         "scikit-image",
         "skimage",
         "~30 MB",
         "BSD-3-Clause",
         "scikit-image — image quality metrics (SSIM, PSNR) for the quality ensemble.",
         {"quality-assessment"},
         false},
        {"pillow",
         "pillow",
         "PIL",
         "~3 MB",
         "HPND",
         "Image processing library — usually pre-installed, listed for completeness",
         {"nsfw-classification", "age-estimation"},
         false},
    };
    return list;
}

// The comparison is exact and case-sensitive: "pillow" finds its row, "Pillow" gives nullptr, so
// callers must test the result before using it.
const Spec* FindSpec(std::string_view pipName) {
    // Iterates by reference, since the address of a copy would dangle once the loop moved on.
    for (const auto& spec : KnownPackages()) {
        if (spec.PipName == pipName) return &spec;
    }
    return nullptr;
}

}  // namespace mavlet::pypkg
