// The cluster module's loader against real files: the module of the
// build, one of another version, a file that is no module, and none.
#include "cluster_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cluster_module.h"
#include "support/files.h"

namespace {

const std::string kFile = "corvane-cluster.so";

std::string load_error(const std::string& dir) {
    std::string error;
    EXPECT_EQ(cluster_module_load(dir, &error), nullptr);
    return error;
}

}  // namespace

TEST(ClusterLink, RefusesWhatIsNotThisBuildsModule) {
    TempDir dir("cluster-link");
    EXPECT_EQ(load_error(dir.path()), "no cluster module: none of " + dir.path() + "/" + kFile);

    write_file(dir.path() + "/" + kFile, "not an object file\n");
    EXPECT_EQ(load_error(dir.path()).rfind("cannot load the cluster module: ", 0), 0u);

    std::filesystem::copy_file(OTHER_MODULE, dir.path() + "/" + kFile,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(load_error(dir.path()),
              dir.path() + "/" + kFile + " is not the cluster module of corvane " CORVANE_VERSION);
}

// The build's module loads, calls back into this executable's dispatcher
// and log, and refuses a broken table with its cause.
TEST(ClusterLink, LoadsTheBuildsModule) {
    std::string error;
    const ClusterModule* m = cluster_module_load(MODULE_DIR, &error);
    ASSERT_NE(m, nullptr) << error;
    EXPECT_STREQ(m->version, CORVANE_VERSION);
    toml::table doc = toml::parse(
        "[cluster]\nendpoints = [\"http://127.0.0.1:1\"]\n"
        "when_unreachable = \"maybe\"\n");
    EXPECT_EQ(m->open(nullptr, doc, &error), nullptr);
    EXPECT_EQ(error, "cluster.when_unreachable must be \"skip\" or \"run\"");
    // Loaded again, the same table.
    EXPECT_EQ(cluster_module_load(MODULE_DIR, &error), m);
}
