#include "telemetry/agent/manager/spool_backlog.h"

#include <sys/stat.h>
#include <unistd.h>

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

  SpoolBacklog all = MeasureSpoolBacklog(t.ctx);
  ASSERT_TRUE(all.status.ok()) << all.status.message();
  EXPECT_EQ(all.files, 2u);
  EXPECT_EQ(all.bytes, 12u);

  // Four entries that are not directories; a bound of one looks at one.
  SpoolBacklog bounded = MeasureSpoolBacklog(t.ctx, 1);
  EXPECT_LE(bounded.files, 1u);

  ASSERT_EQ(::unlink((spool + "a.json").c_str()), 0);
  t.ctx.paths.data_dir = t.root + "/missing/";
  SpoolBacklog missing = MeasureSpoolBacklog(t.ctx);
  EXPECT_EQ(missing.status.message(), "open " + t.root + "/missing/: no such file or directory");
}

}  // namespace
}  // namespace agent
