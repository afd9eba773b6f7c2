/*
 * Checks how a table's configuration is merged into its devices, which settings a table must have,
 * and which characters count as blank. The merge tests build small models with the helpers below,
 * call mergeConfig and compare the returned copy with the input. Table tags decide everything:
 * without them the devices come back unchanged, with them tags, ids and custom ids are filled in.
 */
#include "driver/model/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using driver::model::Device;
using driver::model::Model;

entity::Tag tag(std::string id, std::string name = "") { return entity::Tag{std::move(id), std::move(name)}; }

// The project and model ids are set to marker values that no table here uses, so a test can tell
// whether the merge has overwritten them.
Device device(std::string id, std::string customId, std::vector<entity::Tag> tags = {}) {
  Device d;
  d.Id = std::move(id);
  d.ProjectId = "p-old";
  d.ModelId = "m-old";
  d.Config.Tags = std::move(tags);
  d.Config.Settings.CustomId = std::move(customId);
  return d;
}

// "id:name" of each tag, to compare lists at a glance.
std::vector<std::string> ids(const std::vector<entity::Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.ID + ":" + t.Name);
  return out;
}

// The result is the device's own tags in their order, then the table tags whose id is not yet
// present. Duplicates are dropped only among the table's: a listed twice gives a:1, the first,
// while the device's two x tags both stay.
TEST(MergeConfig, DeviceTags) {
  struct Case {
    const char* name;
    std::vector<entity::Tag> table;
    std::vector<entity::Tag> device;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"device tag replaces the table tag of the same id",
       {tag("t", "table"), tag("u", "table")},
       {tag("t", "device")},
       {"t:device", "u:table"}},
      {"table tags appended in table order after the device's own",
       {tag("c"), tag("a"), tag("b")},
       {tag("x")},
       {"x:", "c:", "a:", "b:"}},
      {"table tag listed twice added once", {tag("a", "1"), tag("a", "2")}, {tag("x")}, {"x:", "a:1"}},
      {"device's repeated tags kept", {tag("a")}, {tag("x", "1"), tag("x", "2")}, {"x:1", "x:2", "a:"}},
      {"device without tags takes the table's", {tag("a"), tag("b")}, {}, {"a:", "b:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    m.Config.Tags = c.table;
    m.Devices = {device("d1", "c1", c.device)};
    Model out = driver::mergeConfig(m);
    EXPECT_EQ(ids(out.Devices[0].Config.Tags), c.want);
    EXPECT_EQ(ids(out.Config.Tags), ids(c.table));  // the table keeps its own
  }
}

TEST(MergeConfig, IdentifiersOnlyInTablesWithTags) {
  Model m;
  m.Id = "t1";
  m.ProjectId = "p1";
  m.Config.Settings.Address = "ws://h";
  // The custom ids are empty, only white space, padded and plain. d4 also has a tag of its own,
  // which does not count as a table tag in the first merge.
  m.Devices = {device("d1", ""), device("d2", " \t "), device("d3", " c3 "), device("d4", "c4", {tag("x")})};

  Model plain = driver::mergeConfig(m);  // no table tags: nothing changes
  for (size_t i = 0; i < m.Devices.size(); ++i) {
    const auto& d = plain.Devices[i];
    EXPECT_EQ(d.Config.Settings.CustomId, m.Devices[i].Config.Settings.CustomId);
    EXPECT_EQ(d.ProjectId, "p-old");
    EXPECT_EQ(d.ModelId, "m-old");
  }

  // The same model gains one table tag, so every difference from the first merge comes from that
  // tag alone.
  m.Config.Tags = {tag("a")};
  Model merged = driver::mergeConfig(m);
  const char* wantCustom[] = {"d1", "d2", " c3 ", "c4"};  // blank falls back; others kept as written
  ASSERT_EQ(merged.Devices.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const auto& d = merged.Devices[i];
    EXPECT_EQ(d.Id, m.Devices[i].Id);
    EXPECT_EQ(d.Config.Settings.CustomId, wantCustom[i]);
    // Both ids now come from the table, replacing the markers set by device().
    EXPECT_EQ(d.ProjectId, "p1");
    EXPECT_EQ(d.ModelId, "t1");
  }
  EXPECT_EQ(merged.Id, "t1");
  EXPECT_EQ(merged.ProjectId, "p1");
  EXPECT_EQ(merged.Config.Settings.Address, "ws://h");
}

TEST(MergeConfig, TableWithoutDevicesUnchanged) {
  Model m;
  m.Id = "t1";
  m.Config.Tags = {tag("a")};
  Model out = driver::mergeConfig(m);
  EXPECT_TRUE(out.Devices.empty());
  EXPECT_EQ(ids(out.Config.Tags), ids(m.Config.Tags));
}

TEST(CheckModelConfig, FirstBlankSettingInOrder) {
  // A complete set of settings, which must pass. Each case below spoils a copy of it, so that only
  // the blanks named in the case can cause the message.
  driver::model::Settings ok;
  ok.Address = "ws://h";
  ok.ParseScript = "p";
  ok.ConnectionScript = "c";
  ok.CommandScript = "x";
  EXPECT_FALSE(driver::checkModelConfig(ok));

  // Takes the copy by value, so changes do not carry over from one case to the next.
  auto with = [&](auto change) {
    auto s = ok;
    change(s);
    return driver::checkModelConfig(s).Message();
  };
  using S = driver::model::Settings;
  // With everything blank the address is reported first. The later cases leave two or three
  // settings blank to show the rest of the order: parse script, connection script, then command
  // script.
  EXPECT_EQ(with([](S& s) { s = S{}; }), "未定义服务器地址");
  EXPECT_EQ(with([](S& s) { s.Address = " \t\r\n"; }), "未定义服务器地址");
  // U+3000, the ideographic space, counts as blank, so a script holding nothing else is missing.
  EXPECT_EQ(with([](S& s) {
              s.ParseScript = "\u3000";
              s.ConnectionScript = "";
              s.CommandScript = "";
            }),
            "未定义接收数据处理脚本");
  EXPECT_EQ(with([](S& s) {
              s.ConnectionScript = "\n";
              s.CommandScript = "";
            }),
            "未定义连接处理处理脚本");
  EXPECT_EQ(with([](S& s) { s.CommandScript = "\u00a0 "; }), "未定义指令处理脚本");
}

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  struct Case {
    std::string_view in, want;
  };
  // Only the ends are trimmed, so "a b" keeps its inner space. The Unicode spaces take several
  // bytes in UTF-8, so trimming must remove whole characters: cutting single bytes could damage
  // text such as the Chinese word in the last case.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\u00a0\u2003x\u3000\u2029", "x"},
      {"\u0085x\u205f", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"中文 ", "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(driver::trimSpace(c.in), c.want) << c.in;
}

}  // namespace
