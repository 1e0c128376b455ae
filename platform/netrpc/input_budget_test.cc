#include "platform/netrpc/input_budget.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace netrpc::internal {
namespace {

using ::testing::ElementsAre;

constexpr size_t kOwn = 100;
constexpr size_t kGrant = 1000;

// Grants go to the accounts that need one while they are free; then, as
// holders give theirs back, to the waiting ones in the order they began to
// wait, and nobody takes one past the line. What is held is counted across
// the accounts, and an account that leaves gives back its grant and its
// place in line.
TEST(InputBudgetTest, GrantsGoInTheOrderAccountsBeganToWait) {
  InputBudget budget(2 * kGrant, kGrant, kOwn);
  std::vector<std::string> granted;
  InputBudget::Account a([&] { granted.push_back("a"); });
  InputBudget::Account b([&] { granted.push_back("b"); });
  InputBudget::Account c([&] { granted.push_back("c"); });
  InputBudget::Account d([&] { granted.push_back("d"); });
  InputBudget::Account e([&] { granted.push_back("e"); });

  // Within its own bytes an account needs no grant.
  EXPECT_EQ(budget.Room(a, 40), kOwn + kGrant - 40);  // it takes one: it may need it
  budget.Update(a, 40);
  EXPECT_FALSE(budget.holds_grant(a));  // back at once: 40 fit in its own
  EXPECT_EQ(budget.Room(a, kOwn), kGrant);
  budget.Update(a, 600);
  EXPECT_EQ(budget.Room(b, kOwn), kGrant);
  budget.Update(b, 700);
  EXPECT_EQ(budget.undecoded(), 1300u);
  // Both grants are out: c and d wait, in that order.
  EXPECT_EQ(budget.Room(c, kOwn), 0u);
  budget.Wait(c);
  EXPECT_EQ(budget.Room(d, kOwn), 0u);
  budget.Wait(d);
  // b decodes what it held: its grant goes to c, not to a newcomer.
  budget.Update(b, 0);
  EXPECT_THAT(granted, ElementsAre("c"));
  EXPECT_TRUE(budget.holds_grant(c));
  EXPECT_EQ(budget.Room(c, kOwn), kGrant);
  // a gives its grant back while d waits: d gets it; e finds none.
  budget.Update(a, kOwn);
  EXPECT_THAT(granted, ElementsAre("c", "d"));
  EXPECT_EQ(budget.Room(e, kOwn), 0u);
  budget.Wait(e);
  EXPECT_EQ(budget.Room(a, kOwn), 0u);  // behind e now
  budget.Wait(a);
  // e leaves the line: c's grant goes to a.
  budget.Close(e);
  budget.Update(c, 500);
  budget.Close(c);
  EXPECT_THAT(granted, ElementsAre("c", "d", "a"));
  // Holders that leave give their grants back: free again for anyone.
  budget.Close(d);
  budget.Close(a);
  EXPECT_EQ(budget.Room(e, kOwn), kGrant);
  EXPECT_EQ(budget.undecoded(), 0u);
}

// However small the budget, one grant exists: a stream can always decode
// its largest value.
TEST(InputBudgetTest, ATinyBudgetStillHasOneGrant) {
  InputBudget budget(1, kGrant, kOwn);
  InputBudget::Account a([] {});
  InputBudget::Account b([] {});
  EXPECT_EQ(budget.Room(a, kOwn), kGrant);
  EXPECT_EQ(budget.Room(b, kOwn), 0u);
}

}  // namespace
}  // namespace netrpc::internal
