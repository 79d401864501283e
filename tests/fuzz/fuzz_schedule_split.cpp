// The reader's fast path for the common schedule line against toml++
// alone, on any text: both refuse it with the same message, or both take
// it with the same entries in the same order and the same document.
#include <cstdint>
#include <string>

#include "config.h"
#include "config_doc.h"
#include "fields.h"

using fuzz::require;

namespace {

// The verdict, and for a refusal its message.
struct Result {
    config_cache* cache;
    std::string refusal;
};

Result parse(const std::string& text, bool fast) {
    Result r{configmsg_parse(text, fast), ""};
    if (r.cache == nullptr) r.refusal = configmsg_refusal();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Result fast = parse(text, true), whole = parse(text, false);
    require((fast.cache == nullptr) == (whole.cache == nullptr), "one refused, the other not");
    if (fast.cache == nullptr) {
        require(fast.refusal == whole.refusal, "refused with another message");
        return 0;
    }
    require(config_entries(fast.cache) == config_entries(whole.cache), "other entries");
    require(*config_document(fast.cache) == *config_document(whole.cache), "another document");
    configmsg_discard(fast.cache);
    configmsg_discard(whole.cache);
    return 0;
}
