#include "cli/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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
}

std::vector<std::string> undefined_reads;

void RecordUndefinedRead(std::string_view command, std::string_view name) {
  undefined_reads.push_back(std::string(command) + ": " + std::string(name));
}

// A name that neither the command nor the global options define is a mistake in the program: it
// goes to the handler, named with the context it was read in, and reads as an option not given.
TEST(CliContext, ReadsOfUndefinedNamesGoToTheHandler) {
  std::vector<OptionDef> global_defs(1);
  global_defs[0].name = "verbose";
  global_defs[0].kind = OptionKind::kSwitch;
  std::vector<OptionDef> own_defs(1);
  own_defs[0].name = "topic";
  own_defs[0].kind = OptionKind::kTextList;
  OptionValues global(&global_defs), own(&own_defs);
  support::Context ctx;
  const CliContext command(&own, &global, &ctx, "subscribe");
  const CliContext global_only(&global, nullptr, &ctx, "");

  undefined_reads.clear();
  const UndefinedOptionHandler previous = SetUndefinedOptionHandler(&RecordUndefinedRead);
  EXPECT_EQ(command.Count("verbose"), 0);
  EXPECT_TRUE(command.StringSlice("topic").empty());
  EXPECT_TRUE(undefined_reads.empty());

  EXPECT_FALSE(command.Bool("topc"));
  EXPECT_EQ(command.String("verbos"), "");
  EXPECT_TRUE(command.StringSlice("nope").empty());
  EXPECT_EQ(command.Count("nope"), 0);
  EXPECT_FALSE(command.IsSet("nope"));
  EXPECT_FALSE(global_only.IsSet("topic"));  // a command's option, read in the global context
  SetUndefinedOptionHandler(previous);
  EXPECT_EQ(undefined_reads,
            (std::vector<std::string>{"subscribe: topc", "subscribe: verbos", "subscribe: nope",
                                      "subscribe: nope", "subscribe: nope", ": topic"}));
}

}  // namespace
}  // namespace cli
