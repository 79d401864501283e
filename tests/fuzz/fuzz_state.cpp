// The state reader on any bytes as a state file: it reads them or refuses
// them whole, never crashes, and what it reads never makes a burst of
// runs: a plan for every job it names stays within its limit and its
// window, and reads the same once written again.
//
// Input: a first byte, then the file. When the first byte is odd, every
// frame's checksum is made right before the read, so that the records
// inside are reached as often as the frames around them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catchup.h"
#include "corvane/sched.h"
#include "fields.h"
#include "state.h"

#include <zlib.h>

using fuzz::require;

namespace {

constexpr long long kNow = 1799323200;  // 2027-01-03 12:00 UTC

event* g_every = nullptr;

bool same(const StateMap& a, const StateMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, s] : a) {
        auto it = b.find(name);
        if (it == b.end()) return false;
        const JobState& t = it->second;
        if (s.line_hash != t.line_hash || s.since != t.since || s.due != t.due || s.run != t.run ||
            s.code != t.code || s.status != t.status || s.duration_ms != t.duration_ms)
            return false;
    }
    return true;
}

// The layout the reader expects: a 12-byte header, then frames of a 4-byte
// length, a 4-byte CRC-32 and the payload.
std::string with_checksums(std::string b) {
    for (size_t at = 12; b.size() >= at + 8;) {
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i)
            len |= uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
        if (len > b.size() - at - 8) break;
        const uint32_t c = uint32_t(
            crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(b.data() + at + 8), len));
        for (int i = 0; i < 4; ++i)
            b[at + 4 + i] = char(c >> (8 * i));
        at += 8 + len;
    }
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "UTC0", 1);
    g_every = new_event("* * * * * /bin/true", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string fixed = data[0] & 1 ? with_checksums(std::string(raw)) : std::string(raw);
    const std::string_view bytes = fixed;
    size = bytes.size();
    StateImage image;
    const StateVerdict v = state_parse(bytes, &image);
    if (v == StateVerdict::kRefused) {
        require(image.jobs.empty() && image.good == 0, "a refused file left something read");
        require(!image.error.empty(), "a refusal without a reason");
        return 0;
    }
    require(image.good <= size && image.snapshot <= image.good, "sound bytes past the end");
    require(v == StateVerdict::kTorn || image.good == size, "a whole file not read whole");
    // What a torn file keeps is a file of its own.
    StateImage sound;
    require(state_parse(bytes.substr(0, image.good), &sound) == StateVerdict::kOk &&
                same(sound.jobs, image.jobs),
            "the sound part of a torn file reads otherwise");
    StateImage again;
    require(state_parse(state_file(image.jobs), &again) == StateVerdict::kOk &&
                same(again.jobs, image.jobs),
            "a snapshot of what was read reads otherwise");

    CatchUpSettings s;
    s.mode = CatchUp::kAll;
    for (const auto& [name, job] : image.jobs) {
        require(!name.empty() && name.find('\0') == std::string::npos, "a name that is no name");
        const CatchUpPlan p = plan_catch_up(g_every, job.due, job.since, kNow, s);
        require(p.runs.size() <= s.limit, "more runs than the limit");
        for (size_t i = 0; i < p.runs.size(); ++i) {
            require(p.runs[i] <= kNow && p.runs[i] >= kNow - s.within_s, "a run off the window");
            require(p.runs[i] > job.due && p.runs[i] > job.since, "a run already made");
            require(i == 0 || p.runs[i] > p.runs[i - 1], "runs out of order");
        }
        require(!p.future || p.runs.empty(), "runs from a record in the future");
    }
    return 0;
}
