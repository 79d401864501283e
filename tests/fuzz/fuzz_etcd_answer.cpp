// etcd answers: each reader of the client on any body, and the shape of
// what it takes from a body it finds sound. The first byte picks the
// reader, the rest is the body.
#include <cstdint>
#include <string>

#include "etcd.h"
#include "fields.h"

using fuzz::require;

namespace {

const std::string kPrefix = "/p/nodes/";
// Case 4 checks the number of answers against this list, so two keys must give two entries in
// held.
const std::vector<std::string> kKeys = {"/p/runs/a/1", "/p/runs/b/1"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no reader to pick; a single byte still runs one, on an empty
    // body.
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The remainder gives every byte value a reader: 10 picks case 3.
    switch (data[0] % 7) {
        case 0: {
            // An empty return means the body was accepted, and only then are the outputs judged.
            // Starting from zero, an output left unset fails the check.
            long long lease = 0;
            long ttl = 0;
            if (etcd_read_grant(body, &lease, &ttl).empty())
                require(lease > 0 && ttl > 0, "a grant of no lease or no time");
            break;
        }
        case 1: {
            // Zero is a valid answer here, so the start value is -1 to expose an unset ttl.
            long ttl = -1;
            if (etcd_read_keepalive(body, 7587, &ttl).empty())
                require(ttl >= 0, "a renewal to a negative time");
            break;
        }
        case 2:
            etcd_read_put(body);
            break;
        case 3: {
            std::vector<EtcdKv> kvs;
            if (etcd_read_range(body, kPrefix, &kvs).empty())
                for (const EtcdKv& kv : kvs)
                    require(kv.key.compare(0, kPrefix.size(), kPrefix) == 0 && kv.lease >= 0,
                            "a listed key outside the range, or a negative lease");
            break;
        }
        case 4: {
            bool made = false;
            std::vector<std::optional<std::string>> held;
            if (etcd_read_create(body, kKeys, &made, &held).empty()) {
                require(held.size() == kKeys.size(), "not one read per key");
                bool any = false;
                for (const auto& h : held)
                    any |= h.has_value();
                // Made requires every held entry to be empty; not made requires at least one
                // value.
                require(made != any, "a transaction both made and failed, or read nothing");
            }
            break;
        }
        case 5: {
            std::string token;
            if (etcd_read_token(body, &token).empty()) require(!token.empty(), "an empty token");
            break;
        }
        case 6: {
            const std::string said = etcd_read_error(503, body);
            require(!said.empty() && said.size() <= 256, "an error text empty or unbounded");
            break;
        }
    }
    return 0;
}
