#include "telemetry/agent/methods/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env/test_env.h"
#include "tests/util/test_context.h"

namespace agent {
namespace {

using telemetry::testing::Tree;
using ::testing::HasSubstr;

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.MakeDirs();
    t_.OpenLog();
  }
  std::string Data(const std::string& name) { return t_.paths.data_dir + name; }
  std::string Staged(const std::string& path) { return t_.paths.staging_dir + path; }
  void MakeStaging() { ASSERT_EQ(::mkdir(Staged("").c_str(), 0700), 0); }

  telemetry::testing::TestContext t_;
};

// Files left in staging by collections that were cut off (the agent killed
// between taking and delivering) go back at start-up; a name taken since by
// a newer file makes the returning one take a fresh name. The staging
// folder itself stays, empty.
TEST_F(StagingTest, StartUpPutsBackWhatInterruptedCollectionsTook) {
  MakeStaging();
  env::WriteTestFile(Staged("3/a.json"), "{\"v\":\"a\"}");
  env::WriteTestFile(Staged("3/b.json"), "{\"v\":\"old b\"}");
  env::WriteTestFile(Staged("9/c.json"), "{\"v\":\"c\"}");
  env::WriteTestFile(Data("b.json"), "{\"v\":\"new b\"}");
  RecoverStagedFiles(t_.ctx);
  EXPECT_EQ(Tree(t_.paths.data_dir),
            (std::vector<std::string>{"a.json", "b.json", "b.json.1", "c.json"}));
  EXPECT_EQ(env::ReadTestFile(Data("b.json")), "{\"v\":\"new b\"}");
  EXPECT_EQ(env::ReadTestFile(Data("b.json.1")), "{\"v\":\"old b\"}");
  EXPECT_TRUE(Tree(Staged("")).empty());
  EXPECT_THAT(t_.LogText(), HasSubstr(" Put back 3 telemetry files of an interrupted collection "
                                      "into " +
                                      t_.paths.data_dir + "\n"));
  RecoverStagedFiles(t_.ctx);  // nothing to do
  EXPECT_EQ(Tree(t_.paths.data_dir).size(), 4u);
}

// A file start-up cannot put back stays in staging, logged with the reason,
// and the next start tries again.
TEST_F(StagingTest, StartUpRetriesWhatItCouldNotPutBack) {
  MakeStaging();
  env::WriteTestFile(Staged("5/a.json"), "{}");
  t_.env.SetFault({env::FileOp::kRenameAt, 1, EIO, false});
  RecoverStagedFiles(t_.ctx);
  EXPECT_TRUE(t_.env.fault_hit());
  t_.env.ClearFault();
  EXPECT_EQ(Tree(Staged("")), (std::vector<std::string>{"5", "5/a.json"}));
  EXPECT_THAT(t_.LogText(),
              HasSubstr(" Error while putting back the json file : " + Data("a.json") +
                        ", err: rename " + Staged("5/a.json") + ": input/output error\n"));
  RecoverStagedFiles(t_.ctx);
  EXPECT_EQ(Tree(t_.paths.data_dir), std::vector<std::string>{"a.json"});
  EXPECT_TRUE(Tree(Staged("")).empty());
}

// Start-up takes back only from the agent's own staging: a folder of that
// name that is not the agent's alone is left as it is (logged), and so is
// anything in the data directory, under whatever name.
TEST_F(StagingTest, StartUpTakesBackOnlyFromTheAgentsOwnStaging) {
  env::WriteTestFile(Staged("3/a.json"), "{\"v\":\"a\"}");
  ASSERT_EQ(::chmod(Staged("").c_str(), 0777), 0);
  env::WriteTestFile(Data(".agent-staging/4/b.json"), "{\"v\":\"b\"}");
  RecoverStagedFiles(t_.ctx);
  EXPECT_EQ(Tree(t_.paths.data_dir), (std::vector<std::string>{".agent-staging", ".agent-staging/4",
                                                               ".agent-staging/4/b.json"}));
  EXPECT_EQ(Tree(Staged("")), (std::vector<std::string>{"3", "3/a.json"}));
  EXPECT_THAT(t_.LogText(),
              HasSubstr(" Error while putting back the telemetry files of an "
                        "interrupted collection, err: " +
                        t_.paths.staging_dir.substr(0, t_.paths.staging_dir.size() - 1) +
                        " is not the agent's own folder (owner "));
  // Without a staging folder there is nothing to put back, and nothing to say.
  std::filesystem::remove_all(Staged(""));
  const size_t lines = t_.LogMessages().size();
  RecoverStagedFiles(t_.ctx);
  EXPECT_EQ(t_.LogMessages().size(), lines);
}

// The folders of collections under way are never emptied by another
// collection's put-back of stranded files; the others are.
TEST_F(StagingTest, FoldersInUseAreLeftAlone) {
  MakeStaging();
  auto staging = OpenStaging(t_.ctx, /*make=*/false);
  ASSERT_TRUE(staging.ok()) << staging.status().ToString();
  auto spool = t_.env.OpenDir(t_.paths.data_dir);
  ASSERT_TRUE(spool.ok());
  StagingFolders folders;
  const uint64_t mine = folders.Reserve();
  env::WriteTestFile(Staged(std::to_string(mine) + "/taken.json"), "{}");
  env::WriteTestFile(Staged("777/stranded.json"), "{}");
  EXPECT_EQ(PutBackStaged(t_.ctx, staging->get(), spool->get(), &folders), 1u);
  EXPECT_EQ(Tree(t_.paths.data_dir), std::vector<std::string>{"stranded.json"});
  EXPECT_EQ(Tree(Staged("")),
            (std::vector<std::string>{std::to_string(mine), std::to_string(mine) + "/taken.json"}));
  folders.Release(mine);
  EXPECT_EQ(PutBackStaged(t_.ctx, staging->get(), spool->get(), &folders), 1u);
  EXPECT_TRUE(Tree(Staged("")).empty());
}

// Removes a staging folder just before it is opened: its collection ended
// between another's listing and that opening.
class FolderEndsEnv : public env::TestEnv {
 public:
  std::string staging;  // the staging folder's path, with its slash
  std::string ends;     // the folder that ends

  base::Result<base::UniqueFd> OpenDirAt(int dirfd, const std::string& name,
                                         const std::string& shown) override {
    if (name == ends) std::filesystem::remove_all(staging + name);
    return TestEnv::OpenDirAt(dirfd, name, shown);
  }
};

// A folder that its collection removed after the listing saw it is no
// failure: nothing is logged, and the other folders are put back.
TEST_F(StagingTest, AFolderGoneSinceTheListingIsNoFailure) {
  MakeStaging();
  FolderEndsEnv env;
  env.staging = Staged("");
  env.ends = "12";
  telemetry::Context ctx = t_.ctx;
  ctx.env = &env;
  auto staging = OpenStaging(ctx, /*make=*/false);
  ASSERT_TRUE(staging.ok()) << staging.status().ToString();
  auto spool = env.OpenDir(t_.paths.data_dir);
  ASSERT_TRUE(spool.ok());
  env::WriteTestFile(Staged("12/delivered.json"), "{}");
  env::WriteTestFile(Staged("13/stranded.json"), "{}");
  StagingFolders folders;
  const size_t lines = t_.LogMessages().size();
  EXPECT_EQ(PutBackStaged(ctx, staging->get(), spool->get(), &folders), 1u);
  EXPECT_EQ(Tree(t_.paths.data_dir), std::vector<std::string>{"stranded.json"});
  EXPECT_TRUE(Tree(Staged("")).empty());
  EXPECT_EQ(t_.LogMessages().size(), lines);
}

}  // namespace
}  // namespace agent
