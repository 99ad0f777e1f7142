#include "util/utf8/internal/offsetmap.h"

#include <malloc.h>

#include <algorithm>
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

  // The result may be either input: the same composition.
  OffsetMap f_in_place = f;
  ASSERT_TRUE(ComposeOffsetMaps(g, f_in_place, &f_in_place));
  EXPECT_EQ(f_in_place.DebugString(), result.DebugString());
  OffsetMap g_in_place = g;
  ASSERT_TRUE(ComposeOffsetMaps(g_in_place, f, &g_in_place));
  EXPECT_EQ(g_in_place.DebugString(), result.DebugString());

  // Lengths that do not chain: false, and nothing is logged.
  OffsetMap h;
  h.AddUnchanged(7);
  CaptureStderr();
  EXPECT_FALSE(ComposeOffsetMaps(h, f, &result));
  EXPECT_EQ(GetCapturedStderr(), "");

  // A map that failed (its destination passed INT32_MAX) gives false too,
  // logged with ICU's name for the failure.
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

// Occurrences of `what` in `log`.
int Count(const std::string& log, const std::string& what) {
  int n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// Neither text may pass INT32_MAX bytes (ICU's offsets): a step that would
// take one past it fails the map rather than wrapping.
TEST(OffsetMapTest, TextsPastInt32MaxFailTheMap) {
  const std::string kFailed = " failed:U_INDEX_OUTOFBOUNDS_ERROR}";
  const struct {
    const char* what;
    void (*build)(OffsetMap*);
    std::string debug;
  } kCases[] = {
      {"one unchanged span", [](OffsetMap* m) { m->AddUnchanged(3000000000); },
       "{Offsetmap icu::Edits:" + kFailed},
      {"unchanged spans adding up",
       [](OffsetMap* m) {
         m->AddUnchanged(INT32_MAX);
         m->AddUnchanged(1);
       },
       "{Offsetmap icu::Edits: =2147483647" + kFailed},
      {"insertions adding up",
       [](OffsetMap* m) {
         m->AddReplace(0, 0x7FFFFFF0);
         m->AddReplace(0, 0x7FFFFFF0);
       },
       "{Offsetmap icu::Edits: +2147483632" + kFailed},
      {"one deletion", [](OffsetMap* m) { m->AddReplace(int64_t{1} << 31, 0); },
       "{Offsetmap icu::Edits:" + kFailed},
      {"a deletion and an unchanged byte",
       [](OffsetMap* m) {
         m->AddReplace(INT32_MAX, 0);
         m->AddUnchanged(1);
       },
       "{Offsetmap icu::Edits: -2147483647" + kFailed},
      {"steps after the failure",
       [](OffsetMap* m) {
         m->AddUnchanged(3000000000);
         m->AddUnchanged(5);
         m->AddReplace(1, 2);
       },
       "{Offsetmap icu::Edits:" + kFailed},
      {"appending a failed map",
       [](OffsetMap* m) {
         OffsetMap failed;
         failed.AddUnchanged(3000000000);
         m->AddUnchanged(2);
         m->AppendEdits(failed);
       },
       "{Offsetmap icu::Edits: =2" + kFailed},
      {"appending past the limit",
       [](OffsetMap* m) {
         OffsetMap half;
         half.AddReplace(0, int64_t{1} << 30);
         m->AppendEdits(half);
         m->AppendEdits(half.edits());
       },
       "{Offsetmap icu::Edits: +1073741824" + kFailed},
      {"appending itself past the limit",
       [](OffsetMap* m) {
         m->AddUnchanged(int64_t{1} << 30);
         m->AppendEdits(*m);
       },
       "{Offsetmap icu::Edits: =1073741824" + kFailed},
      // A caller's own edit list: ICU's iterator adds an unchanged span up
      // in 32 bits, and shows these as 5, 0 and negative.
      {"an edit list of 2 x INT32_MAX + 7 unchanged bytes",
       [](OffsetMap* m) {
         icu::Edits edits;
         edits.addUnchanged(INT32_MAX);
         edits.addUnchanged(INT32_MAX);
         edits.addUnchanged(7);
         m->AppendEdits(edits);
       },
       "{Offsetmap icu::Edits:" + kFailed},
      {"an edit list of 2^32 unchanged bytes after a change",
       [](OffsetMap* m) {
         icu::Edits edits;
         edits.addUnchanged(3);
         edits.addReplace(1, 2);
         for (int k = 0; k < 4; ++k) edits.addUnchanged(1 << 30);
         edits.addReplace(1, 1);
         m->AppendEdits(edits);
       },
       "{Offsetmap icu::Edits: =3 1->2" + kFailed},
      {"an edit list of INT32_MAX + 1 unchanged bytes",
       [](OffsetMap* m) {
         icu::Edits edits;
         edits.addUnchanged(INT32_MAX);
         edits.addUnchanged(1);
         m->AppendEdits(edits);
       },
       "{Offsetmap icu::Edits:" + kFailed},
  };
  OffsetMap sound;
  sound.AddUnchanged(4);
  for (const auto& c : kCases) {
    OffsetMap map;
    c.build(&map);
    EXPECT_FALSE(map.ok()) << c.what;
    EXPECT_EQ(map.DebugString(), c.debug) << c.what;
    EXPECT_EQ(map.SerializeEdits(), "") << c.what;
    // Every query answers 0 and logs the failure once.
    CaptureStderr();
    const int forward = map.MapForward(100);
    const int back = map.MapBack(100);
    const int snapped = map.MapForwardToCharBoundary(2, "abcd", "abcd");
    std::string log = GetCapturedStderr();
    EXPECT_EQ(forward, 0) << c.what;
    EXPECT_EQ(back, 0) << c.what;
    EXPECT_EQ(snapped, 0) << c.what;
    EXPECT_EQ(Count(log, "U_INDEX_OUTOFBOUNDS_ERROR"), 3) << c.what << "\n" << log;
    // Composing with it fails either way round, and the result is failed.
    OffsetMap result;
    CaptureStderr();
    EXPECT_FALSE(ComposeOffsetMaps(sound, map, &result)) << c.what;
    EXPECT_FALSE(result.ok()) << c.what;
    result.AddUnchanged(1);
    EXPECT_FALSE(ComposeOffsetMaps(map, sound, &result)) << c.what;
    EXPECT_FALSE(result.ok()) << c.what;
    log = GetCapturedStderr();
    EXPECT_EQ(Count(log, "U_INDEX_OUTOFBOUNDS_ERROR"), 2) << c.what << "\n" << log;
    // Copies keep the failure; a reset clears it.
    const OffsetMap copy = map;
    OffsetMap assigned;
    assigned = map;
    EXPECT_EQ(copy.DebugString(), c.debug) << c.what;
    EXPECT_EQ(assigned.DebugString(), c.debug) << c.what;
    map.Reset();
    EXPECT_TRUE(map.ok()) << c.what;
    map.AddUnchanged(3);
    EXPECT_EQ(map.MapForward(2), 2) << c.what;
    EXPECT_EQ(map.DebugString(), "{Offsetmap icu::Edits: =3}") << c.what;
  }
}

TEST(OffsetMapTest, TextsOfInt32MaxBytesAreSound) {
  OffsetMap map;
  map.AddUnchanged(INT32_MAX - 10);
  map.AddReplace(10, 0);
  map.AddReplace(0, 10);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map.DebugString(), "{Offsetmap icu::Edits: =2147483637 -10 +10}");
  EXPECT_EQ(map.MapForward(INT32_MAX - 10), INT32_MAX - 10);
  EXPECT_EQ(map.MapBack(INT32_MAX), INT32_MAX);
  const std::unique_ptr<OffsetMap> back = OffsetMap::FromSerialized(map.SerializeEdits());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->ok());
  EXPECT_EQ(back->DebugString(), map.DebugString());
  OffsetMap result;
  EXPECT_TRUE(ComposeOffsetMaps(map, map, &result));
  EXPECT_TRUE(result.ok());
  // The composed map knows its lengths: one more byte fails it.
  result.AddUnchanged(1);
  EXPECT_FALSE(result.ok());

  // A caller's edit list of the same steps, its unchanged bytes added in
  // pieces of every size, gives the same map.
  icu::Edits edits;
  int64_t added = 0;
  const int32_t kPieces[] = {1, 4095, 4096, 4097, 100000, 1 << 27};
  for (int k = 0; added < INT32_MAX - 10; ++k) {
    const int64_t n = std::min<int64_t>(kPieces[k % 6], INT32_MAX - 10 - added);
    edits.addUnchanged(static_cast<int32_t>(n));
    added += n;
  }
  edits.addReplace(10, 0);
  edits.addReplace(0, 10);
  OffsetMap from_edits;
  from_edits.AppendEdits(edits);
  EXPECT_TRUE(from_edits.ok());
  EXPECT_EQ(from_edits.DebugString(), map.DebugString());
}

// Appending a map to itself reads a copy: the list it walks moves as it
// grows. glibc fills freed blocks with a pattern here, so that a walk over
// the old block reads garbage.
TEST(OffsetMapTest, AppendsItself) {
  mallopt(M_PERTURB, 0x5A);
  OffsetMap map;
  std::string steps;
  for (int i = 0; i < 3000; ++i) {
    map.AddUnchanged(1);
    map.AddReplace(1, 2);
    steps += " =1 1->2";
  }
  map.AppendEdits(map);
  mallopt(M_PERTURB, 0);
  // (Compared as a whole: a difference would print 6000 steps twice.)
  EXPECT_TRUE(map.DebugString() == "{Offsetmap icu::Edits:" + steps + steps + "}");
  EXPECT_EQ(map.MapForward(12000), 18000);
}

}  // namespace
