#include "fennu/models/manifest.hpp"

// The one place that holds what cannot be known on the build machine. PLACEHOLDER: every
// `revision`, `sha256` and repository owner below, and the mirror's host, must be replaced with the
// approved values before release. Until then every download fails verification, as it must.

namespace fennu::models {

namespace {

constexpr std::string_view kApprovedManifest = R"json({
  "$comment": "Only files listed here may be downloaded, installed or run. Roles group files into features: embedding.* is search, rerank.* the second look, speech, answers and answers.large the answer model chosen by memory. PLACEHOLDER: the revisions, digests and repository owners are not known on the build machine and must be filled in before release.",
  "version": 1,
  "models": [
    {"id": "embeddinggemma-2-text-q8", "role": "embedding.text", "family": "EmbeddingGemma 2", "license": "Apache-2.0", "source": "https://huggingface.co/PLACEHOLDER/embeddinggemma-2-GGUF", "revision": "0000000000000000000000000000000000000000", "file": "embeddinggemma-2-Q8_0.gguf", "size": 309855456, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
    {"id": "embeddinggemma-2-vision-audio-q8", "role": "embedding.vision", "family": "EmbeddingGemma 2", "license": "Apache-2.0", "source": "https://huggingface.co/PLACEHOLDER/embeddinggemma-2-GGUF", "revision": "0000000000000000000000000000000000000000", "file": "mmproj-embeddinggemma-2-Q8_0.gguf", "size": 554821024, "sha256": "0000000000000000000000000000000000000000000000000000000000000000", "requires": ["embeddinggemma-2-text-q8"]},
    {"id": "qwen3-vl-reranker-2b-q8", "role": "rerank.text", "family": "Qwen3-VL-Reranker", "license": "Apache-2.0", "source": "https://huggingface.co/PLACEHOLDER/Qwen3-VL-Reranker-2B-GGUF", "revision": "0000000000000000000000000000000000000000", "file": "Qwen3-VL-Reranker-2B.Q8_0.gguf", "size": 1834428256, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
    {"id": "qwen3-vl-reranker-2b-vision-f16", "role": "rerank.vision", "family": "Qwen3-VL-Reranker", "license": "Apache-2.0", "source": "https://huggingface.co/PLACEHOLDER/Qwen3-VL-Reranker-2B-GGUF", "revision": "0000000000000000000000000000000000000000", "file": "Qwen3-VL-Reranker-2B.mmproj-f16.gguf", "size": 819395232, "sha256": "0000000000000000000000000000000000000000000000000000000000000000", "requires": ["qwen3-vl-reranker-2b-q8"]},
    {"id": "whisper-base-q5_1", "role": "speech", "family": "Whisper", "license": "MIT", "source": "https://huggingface.co/PLACEHOLDER/whisper-base-GGML", "revision": "0000000000000000000000000000000000000000", "file": "ggml-base-q5_1.bin", "size": 59707625, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
    {"id": "gemma-4-e2b-it-q4", "role": "answers", "family": "Gemma 4", "license": "Apache-2.0", "source": "https://huggingface.co/PLACEHOLDER/gemma-4-E2B-it-GGUF", "revision": "0000000000000000000000000000000000000000", "file": "gemma-4-E2B-it-Q4_0.gguf", "size": 2841481184, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
    {"id": "gemma-4-e4b-it-q4", "role": "answers.large", "family": "Gemma 4", "license": "Apache-2.0", "source": "https://huggingface.co/PLACEHOLDER/gemma-4-E4B-it-GGUF", "revision": "0000000000000000000000000000000000000000", "file": "gemma-4-E4B-it-Q4_0.gguf", "size": 4590807392, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"}
  ],
  "runtime": {
    "embeddinggemma-2": {"pooling": "mean", "normalize": true, "image_tokens": 280, "dimensions": 768, "stored_dimensions": 256, "query_prefix": "task: search result | query: ", "document_prefix": "title: {title} | text: ", "images_take_prefix": false, "forbid_float16": true}
  }
}
)json";

}  // namespace

std::string_view approved_manifest_text() {
    return kApprovedManifest;
}

std::string_view approved_mirror_base() {
    return "https://models.fennu.invalid/models";  // PLACEHOLDER: the maker's download host
}

}  // namespace fennu::models
