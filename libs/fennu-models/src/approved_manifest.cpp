#include "fennu/models/manifest.hpp"

// The list itself lives in approved-models.json; the build checks it and compiles it in. Its
// revisions, digests, repository owners and the mirror's host below are placeholders until a
// release pins the real files: until then every download fails verification, as it must.

namespace fennu::models {

namespace {

#include "approved_models.inc"

}  // namespace

std::string_view approved_manifest_text() {
    return kApprovedManifest;
}

std::string_view approved_mirror_base() {
    return "https://models.fennu.invalid/models";  // PLACEHOLDER: the maker's download host
}

}  // namespace fennu::models
