#include "cli/values.hpp"

#include <gtest/gtest.h>

#include "cli/context.hpp"

namespace cli {
namespace {

// Values applied as the parser applies them, read back through a command's context, which
// answers for the global options too.
TEST(OptionValues, ApplyAndLookUp) {
  std::vector<OptionDef> global_defs(1);
  global_defs[0].name = "treat-value-as-json";
  std::vector<OptionDef> own_defs(1);
  own_defs[0].name = "topic";
  own_defs[0].kind = OptionKind::kTextList;
  own_defs[0].default_value = {"d"};
  OptionValues global(&global_defs), own(&own_defs);
  support::Context ctx;
  const CliContext c(&own, &global, &ctx, "subscribe");

  EXPECT_FALSE(c.Bool("treat-value-as-json"));
  EXPECT_FALSE(c.IsSet("treat-value-as-json"));
  EXPECT_EQ(c.StringSlice("topic"), (std::vector<std::string>{"d"}));

  OptionValues::Entry* sw = global.Find("treat-value-as-json");
  ASSERT_NE(sw, nullptr);
  EXPECT_TRUE(global.Apply(*sw, "true", true).IsOk());
  EXPECT_TRUE(c.Bool("treat-value-as-json"));
  EXPECT_TRUE(c.IsSet("treat-value-as-json"));
  EXPECT_EQ(global.Apply(*sw, "yes", true).Text(),
            "invalid boolean value \"yes\" for -treat-value-as-json: parse error");

  // The first value given replaces the default list; each is split at commas and trimmed.
  OptionValues::Entry* topic = own.Find("topic");
  ASSERT_NE(topic, nullptr);
  EXPECT_TRUE(own.Apply(*topic, "x, y", true).IsOk());
  EXPECT_TRUE(own.Apply(*topic, " z", true).IsOk());
  EXPECT_EQ(c.StringSlice("topic"), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(c.Count("topic"), 2);

  EXPECT_EQ(own.Find("nope"), nullptr);
  EXPECT_FALSE(c.Bool("nope"));
  EXPECT_EQ(c.String("nope"), "");
}

}  // namespace
}  // namespace cli
