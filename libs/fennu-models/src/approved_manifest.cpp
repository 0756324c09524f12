#include "fennu/models/manifest.hpp"

// The list itself lives in approved-models.json; the build checks it and compiles it in.

namespace fennu::models {

namespace {

#include "approved_models.inc"

}  // namespace

std::string_view approved_manifest_text() {
    return kApprovedManifest;
}

std::string_view approved_mirror_base() {
    // The maker's download host is not set up yet: a name under ".invalid" never resolves, so the
    // client refuses it without a lookup and every file comes from the hub.
    return "https://models.fennu.invalid/models";
}

}  // namespace fennu::models
