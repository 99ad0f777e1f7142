#include "util/utf8/internal/offsetmap.h"

#include <climits>
#include <string>

#include "gtest/gtest.h"
#include "util/utf8/internal/utf8_testing.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::string Saved(const std::string& steps) { return "OffEdits1" + steps; }

using utf8_testing::Hex;

TEST(OffsetMapTest, SavedFormBytes) {
  const struct {
    void (*build)(OffsetMap*);
    std::string steps;  // after the magic
    const char* debug;
  } kCases[] = {
      {[](OffsetMap* m) {
         m->AddUnchanged(3);
         m->AddReplace(2, 4);
         m->AddUnchanged(5);
       },
       "\x03\x03\xD4\x05", "{Offsetmap icu::Edits: =3 2->4 =5}"},
      {[](OffsetMap* m) { m->AddUnchanged(191); }, "\x01\xBF\xBF\x01",
       "{Offsetmap icu::Edits: =191}"},
      {[](OffsetMap* m) { m->AddUnchanged(190); }, "\x01\xBE", "{Offsetmap icu::Edits: =190}"},
      {[](OffsetMap* m) { m->AddReplace(10, 2); }, "\x01\xFA\x0A", "{Offsetmap icu::Edits: 10->2}"},
      {[](OffsetMap* m) { m->AddReplace(2, 10); }, "\x01\xD7\x0A", "{Offsetmap icu::Edits: 2->10}"},
      {[](OffsetMap* m) { m->AddReplace(8, 9); }, "\x01\xFF\x08\x09", "{Offsetmap icu::Edits: 8->9}"},
      {[](OffsetMap* m) {
         m->AddUnchanged(3);
         m->AddReplace(0, 2);
         m->AddReplace(1, 0);
       },
       std::string("\x03\x03\xC2\xC8", 4), "{Offsetmap icu::Edits: =3 +2 -1}"},
      {[](OffsetMap*) {}, std::string(1, '\0'), "{Offsetmap icu::Edits:}"},
      {[](OffsetMap* m) { m->AddUnchanged(300000); }, "\x01\xBF\xE0\xA7\x12",
       "{Offsetmap icu::Edits: =300000}"},
  };
  for (const auto& c : kCases) {
    OffsetMap map;
    c.build(&map);
    EXPECT_EQ(map.DebugString(), c.debug);
    const std::string saved = map.SerializeEdits();
    EXPECT_EQ(Hex(saved), Hex(Saved(c.steps))) << c.debug;
    const std::unique_ptr<OffsetMap> back = OffsetMap::FromSerialized(saved);
    ASSERT_NE(back, nullptr) << c.debug;
    EXPECT_EQ(back->DebugString(), c.debug);
    EXPECT_EQ(back->SerializeEdits(), saved);
  }
}

TEST(OffsetMapTest, BadSavedFormsAreRefused) {
  const std::string kRefused[] = {
      "",
      "OffEdits",
      "OffEdits2\x01\x03",
      "offEdits1\x01\x03",
      Saved(""),                              // no count
      Saved("\x03\x03\xD4"),                  // fewer steps than counted
      Saved("\x01\xBF"),                      // the length is missing
      Saved("\x01\xBF\xFF"),                  // a varint running past the end
      Saved("\x01\xFF\x08"),                  // the new length is missing
      Saved("\x01\xBF\xFF\xFF\xFF\xFF\x1F"),  // too long for 32 bits
      Saved("\x01\xBF\x80\x80\x80\x80\x08"),  // 2^31: above ICU's limit
      Saved("\x01\xF8\xFF\xFF\xFF\xFF\x0F"),  // a change of 2^32 - 1 bytes
      Saved("\xFF\xFF\xFF\xFF\x0F\x00"),      // a count above 2^31
      Saved("\x02\xBF\xFF\xFF\xFF\xFF\x07\xBF\xFF\xFF\xFF\xFF\x07"),  // total overflows
  };
  for (const std::string& s : kRefused) {
    EXPECT_EQ(OffsetMap::FromSerialized(s), nullptr) << Hex(s);
  }
  const std::unique_ptr<OffsetMap> empty = OffsetMap::FromSerialized(Saved(std::string(1, '\0')));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->DebugString(), "{Offsetmap icu::Edits:}");
  // Bytes after the counted steps are not read.
  EXPECT_NE(OffsetMap::FromSerialized(Saved("\x01\x05zzz")), nullptr);
}

TEST(OffsetMapTest, MapsBothWays) {
  OffsetMap map;  // "abXXcdefg" -> "abYYYYcdefg" style: =2 2->4 =5
  map.AddUnchanged(2);
  map.AddReplace(2, 4);
  map.AddUnchanged(5);
  const int kForward[][2] = {{0, 0}, {2, 2}, {4, 6}, {5, 7}, {9, 11}};
  for (const auto& p : kForward) {
    EXPECT_EQ(map.MapForward(p[0]), p[1]) << p[0];
    EXPECT_EQ(map.MapBack(p[1]), p[0]) << p[1];
  }
  // Offsets inside a change map to its end.
  EXPECT_EQ(map.MapBack(4), 4);
  EXPECT_EQ(map.MapForward(3), 6);
  // Queries between changes see the new steps.
  map.AddReplace(0, 3);
  EXPECT_EQ(map.MapForward(9), 14);
  OffsetMap copy = map;
  EXPECT_EQ(copy.MapBack(14), 9);
  map.Reset();
  EXPECT_EQ(map.DebugString(), "{Offsetmap icu::Edits:}");
  EXPECT_EQ(copy.DebugString(), "{Offsetmap icu::Edits: =2 2->4 =5 +3}");
  OffsetMap appended;
  appended.AddUnchanged(1);
  appended.AppendEdits(copy);
  EXPECT_EQ(appended.DebugString(), "{Offsetmap icu::Edits: =3 2->4 =5 +3}");
}

TEST(OffsetMapTest, CharacterBoundaries) {
  // "a€b" (1 + 3 + 1 bytes) became "xa€b": one byte inserted in front.
  const std::string source = "a\xE2\x82\xAC" "b";
  const std::string destination = "xa\xE2\x82\xAC" "b";
  OffsetMap map;
  map.AddReplace(0, 1);
  map.AddUnchanged(5);
  EXPECT_EQ(map.MapForward(2), 3);
  EXPECT_EQ(map.MapForwardToCharBoundary(2, source, destination), 2);  // inside the euro
  EXPECT_EQ(map.MapForwardToCharBoundary(4, source, destination), 5);  // just after it
  EXPECT_EQ(map.MapForwardToCharBoundary(1, source, destination), 2);
  EXPECT_EQ(map.MapBackToCharBoundary(4, source, destination), 1);
  EXPECT_EQ(map.MapBackToCharBoundary(5, source, destination), 4);
  EXPECT_EQ(map.MapBackToCharBoundary(0, source, destination), 0);
  OffsetMap same;
  same.AddUnchanged(3);
  EXPECT_EQ(same.MapForwardToCharBoundary(2, "\x82\x82\x82", "\x82\x82\x82"), 0);
}

TEST(OffsetMapTest, Compose) {
  OffsetMap f;  // 3 -> 5
  f.AddUnchanged(3);
  f.AddReplace(0, 2);
  OffsetMap g;  // 5 -> 4
  g.AddUnchanged(4);
  g.AddReplace(1, 0);
  OffsetMap result;
  result.AddUnchanged(99);
  ASSERT_TRUE(ComposeOffsetMaps(g, f, &result));
  for (int i = 0; i <= 3; ++i) {
    EXPECT_EQ(result.MapForward(i), g.MapForward(f.MapForward(i))) << i;
  }
  EXPECT_EQ(result.DebugString(), "{Offsetmap icu::Edits: =3 +1}");

  // Lengths that do not chain: false, and nothing is logged.
  OffsetMap h;
  h.AddUnchanged(7);
  CaptureStderr();
  EXPECT_FALSE(ComposeOffsetMaps(h, f, &result));
  EXPECT_EQ(GetCapturedStderr(), "");

  // Another ICU failure (the merged lengths overflow) is false too, and
  // logged with ICU's name for it.
  OffsetMap big;
  big.AddReplace(0, INT32_MAX);
  OffsetMap one_more;
  one_more.AddUnchanged(INT32_MAX);
  one_more.AddReplace(0, 1);
  CaptureStderr();
  const bool composed = ComposeOffsetMaps(one_more, big, &result);
  const std::string log = GetCapturedStderr();
  EXPECT_FALSE(composed);
  EXPECT_NE(log.find("U_"), std::string::npos) << log;
}

}  // namespace
