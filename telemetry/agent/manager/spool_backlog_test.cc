#include "telemetry/agent/manager/spool_backlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env/test_env.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

// Regular files only, links not followed, subdirectories not entered, and
// no more entries looked at than a collection takes.
TEST(SpoolBacklogTest, CountsWhatACollectionWouldTake) {
  telemetry::testing::TestContext t;
  t.MakeDirs();
  const std::string& spool = t.paths.data_dir;
  env::WriteTestFile(spool + "a.json", "12345");
  env::WriteTestFile(spool + "b.json", "1234567");
  env::WriteTestFile(spool + "kept/inner.json", "not waiting at the top");
  ASSERT_EQ(::symlink((spool + "a.json").c_str(), (spool + "link.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((spool + "fifo").c_str(), 0600), 0);

  Backlog all = MeasureSpoolBacklog(t.ctx);
  ASSERT_TRUE(all.status.ok()) << all.status.message();
  EXPECT_EQ(all.files, 2u);
  EXPECT_EQ(all.bytes, 12u);

  // Four entries that are not directories; a bound of one looks at one.
  Backlog bounded = MeasureSpoolBacklog(t.ctx, 1);
  EXPECT_LE(bounded.files, 1u);

  ASSERT_EQ(::unlink((spool + "a.json").c_str()), 0);
  t.ctx.paths.data_dir = t.root + "/missing/";
  Backlog missing = MeasureSpoolBacklog(t.ctx);
  EXPECT_EQ(missing.status.message(), "open " + t.root + "/missing/: no such file or directory");
}

// Of the rescue folder, only whole rescue files count: not one still being
// written, nor other names, links or folders; and the folder stays as it
// was.
TEST(SpoolBacklogTest, CountsWholeRescueFilesAndLeavesThem) {
  telemetry::testing::TestContext t;
  const std::string& rescue = t.paths.rescue_dir;
  EXPECT_EQ(MeasureRescueFiles(t.ctx).status.message(),
            "open " + rescue + ": no such file or directory");

  env::WriteTestFile(rescue + "telemetry-document-20261215-100000-abcdef.json", "{\"a\":1}");
  env::WriteTestFile(rescue + "telemetry-document-20261215-100001-ghijkl.json", "{}");
  env::WriteTestFile(rescue + "telemetry-document-20261215-100002-mnopqr.json.partial", "{\"b\"");
  env::WriteTestFile(rescue + "notes.txt", "mine");
  env::WriteTestFile(rescue + "telemetry-document-dir.json/inner.json", "{}");
  ASSERT_EQ(
      ::symlink((rescue + "notes.txt").c_str(), (rescue + "telemetry-document-link.json").c_str()),
      0);
  const std::vector<std::string> before = telemetry::testing::Tree(rescue);

  Backlog found = MeasureRescueFiles(t.ctx);
  ASSERT_TRUE(found.status.ok()) << found.status.message();
  EXPECT_EQ(found.files, 2u);
  EXPECT_EQ(found.bytes, 9u);
  EXPECT_EQ(telemetry::testing::Tree(rescue), before);
}

}  // namespace
}  // namespace agent
