/*
 * Checks that a wrapped error keeps the identity, text and code of its cause, and that a null
 * error reads as empty and matches a null target.
 */
#include "platform/error/error.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

const Error kSentinel = NewError("mal formed input");

TEST(Error, WrappingKeepsIdentityAndText) {
  const Error wrapped = Wrap(kSentinel, "no matches for title");
  EXPECT_EQ(wrapped.Text(), "mal formed input: no matches for title");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  const Error deeper = Annotate("page travel", wrapped);
  EXPECT_EQ(deeper.Text(), "page travel: mal formed input: no matches for title");
  // Two links away: deeper points to the record of wrapped, which points to the sentinel's.
  EXPECT_TRUE(Is(deeper, kSentinel));
  EXPECT_TRUE(Is(deeper, wrapped));
  EXPECT_FALSE(Is(deeper, NewError("mal formed input"))) << "equal text is not identity";
}

TEST(Error, NullAndCode) {
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Text(), "");
  EXPECT_TRUE(Is(Error(), Error()));
  // A null target is no wildcard: a real error does not match it.
  EXPECT_FALSE(Is(kSentinel, Error()));
  const Error status = NewError("propfind /x/: 404", 404);
  EXPECT_EQ(Annotate("listing", status).Code(), 404) << "a wrapper reports its cause's code";
  EXPECT_EQ(kSentinel.Code(), 0);
}

}  // namespace
}  // namespace platform
