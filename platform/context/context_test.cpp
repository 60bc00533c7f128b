#include "platform/context/context.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace platform::context {
namespace {

enum class intKey : int {};
struct stringKey {
  std::string_view name;
  bool operator==(const stringKey&) const = default;
};

TEST(Context, KeysOfDifferentTypesNeverCollide) {
  const Context root;
  const Context ctx = root.WithValue(intKey{0}, std::string("/en/travel"))
                          .WithValue(stringKey{"language"}, std::string("en"));
  ASSERT_NE(ctx.Value<std::string>(intKey{0}), nullptr);
  EXPECT_EQ(*ctx.Value<std::string>(intKey{0}), "/en/travel");
  EXPECT_EQ(*ctx.Value<std::string>(stringKey{"language"}), "en");
  EXPECT_EQ(ctx.Value<std::string>(0), nullptr) << "a plain int is another key type";
  EXPECT_EQ(ctx.Value<std::string>(intKey{1}), nullptr);
  EXPECT_EQ(ctx.Value<std::string>(stringKey{"other"}), nullptr);
  EXPECT_EQ(root.Value<std::string>(intKey{0}), nullptr) << "the parent is unchanged";
}

TEST(Context, ValueCountsOnlyWithItsType) {
  const Context ctx = Context().WithValue(stringKey{"language"}, std::string("de")).WithValue(stringKey{"language"}, 7);
  EXPECT_EQ(ctx.Value<std::string>(stringKey{"language"}), nullptr) << "the nearest entry decides";
  ASSERT_NE(ctx.Value<int>(stringKey{"language"}), nullptr);
  EXPECT_EQ(*ctx.Value<int>(stringKey{"language"}), 7);
}

struct Flag : Cancellation {
  std::atomic<bool> gone{false};
  bool Canceled() const override { return gone.load(); }
};

TEST(Context, CancellationReachesDerivedContexts) {
  auto flag = std::make_shared<Flag>();
  const Context ctx = Context().WithCancellation(flag).WithValue(intKey{0}, std::string("/"));
  EXPECT_FALSE(ctx.Err());
  flag->gone = true;
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
  EXPECT_FALSE(Context().Err());
}

TEST(Context, StringNamesTheChain) {
  const Context ctx = Context().WithValue(stringKey{"language"}, std::string("en"));
  EXPECT_EQ(ctx.String(), "context.Background.WithValue(language, en)");
}

}  // namespace
}  // namespace platform::context
