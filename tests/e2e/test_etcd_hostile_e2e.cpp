// The daemon against an etcd member that answers with broken bodies: it
// says so, makes no run it could not claim, and lives on.
#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/fake_etcd.h"

namespace {

TEST(EtcdHostileE2e, BrokenAnswersNeitherKillTheDaemonNorMakeARun) {
    TempDir dir;
    FakeEtcd member([](const FakeRequest& r) {
        // A member key shorter than PREFIX/nodes/, and a transaction's
        // responses that are not a list.
        if (r.path == "/v3/kv/range") return fake_etcd::listing({{"/corvane/", "x"}});
        if (r.path == "/v3/kv/txn")
            return fake_etcd::ok("{\"succeeded\":false,\"responses\":\"x\"}");
        return fake_etcd::sound(r);
    });
    const std::string runs = dir / "runs", config = dir / "corvane.toml";
    write_config(config, "[cluster]\nendpoints = [\"" + member.url() +
                             "\"]\nnode = \"solo\"\n[schedule]\n" +
                             entry("j", "* * * * * " + probe(runs, "j")));
    DaemonProcess d(dir, config);
    const std::string bad = "etcd at " + member.url() + ": bad answer: ";
    ASSERT_NE(d.wait_record(bad + "kvs[0].key is outside the range asked for"), npos) << d.log();
    EXPECT_FALSE(d.ended());
    const std::string skipped =
        ": " + member.url() + ": bad answer: responses is not an array; skipped\n";
    const size_t at = wait_text(d.log_path(), skipped, 0, wall_ns() + 70 * kSecond);
    ASSERT_NE(at, npos) << d.log();
    const std::string log = d.log();
    EXPECT_NE(log.rfind("cannot claim run of j at ", at), npos) << log;
    EXPECT_NE(log.find("err: " + bad + "responses is not an array\n"), npos) << log;
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(runs_after_exit(d, runs, 0, 0).empty());
}

}  // namespace
