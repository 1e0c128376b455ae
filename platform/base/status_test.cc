/*
 * Checks the error texts and codes made from errno, copying of statuses, Result in both its
 * states, and the joining of texts with numbers. The expected reasons are the C library's English
 * strerror texts with a small first letter.
 */
#include "platform/base/status.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/base/str_util.h"

namespace base {
namespace {

TEST(StatusTest, ErrnoTextsReadLikeGo) {
  Status s = Status::FromErrno("open", "/var/x/", ENOENT);
  EXPECT_TRUE(s.IsNotFound());
  EXPECT_EQ(s.message(), "open /var/x/: no such file or directory");
  EXPECT_EQ(Status::FromErrno("read", "/a", EACCES).message(), "read /a: permission denied");
  EXPECT_FALSE(Status::FromErrno("read", "/a", EACCES).IsNotFound());
  EXPECT_EQ(Status::FromErrno("rename", "/a", EEXIST).code(), Status::Code::kAlreadyExists);
  EXPECT_EQ(Status::FromErrno("remove", "/d", ENOTEMPTY).code(), Status::Code::kNotEmpty);
  // EXDEV has no code of its own, so only system_error() still tells it apart from other errors.
  EXPECT_EQ(Status::FromErrno("rename", "/a", EXDEV).system_error(), EXDEV);
  EXPECT_EQ(Status::Error("x").system_error(), 0);
}

TEST(StatusTest, CopiesKeepCodeKindAndText) {
  Status a = Status::OfKind(7, "x");
  // The copy allocates its own Rep, so kind and text must be carried over with the code.
  Status b = a;
  EXPECT_EQ(b.code(), Status::Code::kOfKind);
  EXPECT_EQ(b.kind(), 7);
  EXPECT_EQ(b.message(), "x");
  EXPECT_EQ(Status::NotFound("y").kind(), 0);
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status().message(), "");
}

TEST(StatusTest, ResultHoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad(Status::Error("boom"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "boom");
}

TEST(StrCatTest, JoinsTextsAndNumbers) {
  EXPECT_EQ(StrCat("sleep for ", 120, " seconds", '.'), "sleep for 120 seconds.");
  EXPECT_EQ(StrCat(std::string_view("a"), std::string("b"), int64_t{-3}), "ab-3");
}

}  // namespace
}  // namespace base
