// The zone in force and whether TZ names one, with TZ and TZDIR set in this
// process and zone files of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "zone.h"

namespace {

// Each test sets TZ, and in one case TZDIR, in the environment of the process and checks what
// zone_known, zone_name and zone_warning then answer. The fixture saves TZ beforehand and puts it
// back afterwards, since the environment is shared with every later test in the process. Zone
// files a test needs are written below a temporary directory, which TZDIR then points to.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The optional tells an unset TZ from an empty one, which is a valid setting. The value is
        // copied because a later setenv may invalidate the pointer from getenv.
        saved_tz_ = getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
    }
    void TearDown() override {
        if (saved_tz_)
            setenv("TZ", saved_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        unsetenv("TZDIR");
    }
    void write(const std::string& name, const std::string& text) {
        // A zone name may contain a slash: My/Zone needs the directory My first.
        std::filesystem::create_directories(std::filesystem::path(dir_ / name).parent_path());
        write_file(dir_ / name, text, 0644);
    }

    TempDir dir_{"corvane-zone"};
    std::optional<std::string> saved_tz_;
};

TEST_F(ZoneTest, TzIsKnownByItsFileOrAsAPosixRule) {
    struct Case {
        const char* tz;
        bool known;
        const char* name;
    };
    // name is what zone_name must return: a leading ':' and the zoneinfo directory are dropped,
    // and an unknown TZ gives UTC. The rows with a city need the system's zone files.
    const Case cases[] = {
        {"Europe/Berlin", true, "Europe/Berlin"},
        {":Europe/Berlin", true, "Europe/Berlin"},
        {"/usr/share/zoneinfo/Asia/Tokyo", true, "Asia/Tokyo"},
        {"UTC0", true, "UTC0"},
        {"EST+5EDT,M3.2.0/2,M11.1.0/2", true, "EST+5EDT,M3.2.0/2,M11.1.0/2"},
        {"<+03>-3", true, "<+03>-3"},
        {"<-0330>3:30", true, "<-0330>3:30"},
        {"", true, "UTC"},
        {":", true, "UTC"},
        {"Europe/Berln", false, "UTC"},
        {":UTC0", false, "UTC"},     // the ':' form names a file only
        {"Europe", false, "UTC"},    // a directory
        {"zone.tab", false, "UTC"},  // a file that is no zone
        {"ABC", false, "UTC"},
        {"AB1", false, "UTC"},
        {"<AB>1", false, "UTC"},
        {"<+03-3", false, "UTC"},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        EXPECT_EQ(zone_known(), c.known) << c.tz;
        EXPECT_EQ(zone_name(), c.name) << c.tz;
        // There is a warning exactly when the zone is not known.
        EXPECT_EQ(zone_warning().empty(), c.known) << c.tz;
    }
}

TEST_F(ZoneTest, ZoneFilesAreLookedForUnderTzdir) {
    // The four bytes TZif are enough to pass as a zone file here; Short has only three and is
    // rejected.
    write("My/Zone", "TZif2 and the rest");
    write("Short", "TZi");
    setenv("TZDIR", dir_.path().c_str(), 1);
    setenv("TZ", "My/Zone", 1);
    EXPECT_TRUE(zone_known());
    EXPECT_EQ(zone_name(), "My/Zone");
    setenv("TZ", "Short", 1);
    EXPECT_FALSE(zone_known());
    EXPECT_EQ(zone_warning(), "TZ=Short names no zone this system knows (no zone file " +
                                  dir_.path() + "/Short, not a POSIX TZ rule): local time is UTC");
    setenv("TZ", "Europe/Berlin", 1);  // not under this TZDIR
    EXPECT_FALSE(zone_known());
}

TEST_F(ZoneTest, WithoutTzTheZoneIsTheOneLocaltimeNames) {
    unsetenv("TZ");
    EXPECT_TRUE(zone_known());
    EXPECT_EQ(zone_warning(), "");
    const std::string name = zone_name();
    // With an error code, the filesystem calls return false on failure instead of throwing.
    std::error_code ec;
    if (!std::filesystem::exists("/etc/localtime", ec)) {
        EXPECT_EQ(name, "UTC");
        return;
    }
    // A name below the zone directory, or the path of a copied zone file.
    const std::string path = name[0] == '/' ? name : "/usr/share/zoneinfo/" + name;
    // Compares the files themselves after following links, so it holds when /etc/localtime is a
    // symbolic link.
    EXPECT_TRUE(std::filesystem::equivalent(path, "/etc/localtime", ec)) << name;
}

}  // namespace
