#include "log/key_fold.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace tvk {
namespace {

// A long field's digest is the same however the field comes in pieces (a
// field that crosses blocks is fed a piece at a time); its folded digest is
// the same in every letter case, its exact one is not.
TEST(KeyFoldTest, FieldDigestsDoNotDependOnThePieces) {
  std::string field;
  for (int i = 0; i < 100; ++i) field += static_cast<char>("aB3.-xY_"[i % 8] + (i % 3));
  TFieldDigester whole;
  whole.Add(field);
  for (std::size_t first = 0; first <= field.size(); ++first) {
    for (const std::size_t second :
         {std::size_t{1}, std::size_t{5}, std::size_t{9}, std::size_t{17}}) {
      TFieldDigester cut;
      cut.Add(field.substr(0, first));
      for (std::size_t at = first; at < field.size(); at += second)
        cut.Add(field.substr(at, second));
      ASSERT_EQ(cut.Folded(), whole.Folded()) << first << " then " << second;
      ASSERT_EQ(cut.Exact(), whole.Exact()) << first << " then " << second;
      ASSERT_EQ(cut.Length(), field.size());
    }
  }
  std::string upper = field;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TFieldDigester other;
  other.Add(upper);
  EXPECT_EQ(other.Folded(), whole.Folded());
  EXPECT_NE(other.Exact(), whole.Exact());
  TFieldDigester longer;
  longer.Add(field + "z");
  EXPECT_NE(longer.Folded(), whole.Folded());
}

// Fields of several thousand bytes, longer than the digester folds at a
// time: one digest however they are cut, a byte changed anywhere (at and
// around the bounds of what is folded at a time) changes both digests, and
// a letter's case changes only the exact one.
TEST(KeyFoldTest, LongFieldDigestsSeeEveryByte) {
  std::string field;
  for (int i = 0; i < 3 * 4096 + 5; ++i) field += static_cast<char>("aB3.-xY_q"[i % 9]);
  TFieldDigester whole;
  whole.Add(field);
  for (const std::size_t piece :
       {std::size_t{1000}, std::size_t{4096}, std::size_t{4097}, std::size_t{7001}, field.size()}) {
    TFieldDigester cut;
    for (std::size_t at = 0; at < field.size(); at += piece) cut.Add(field.substr(at, piece));
    EXPECT_EQ(cut.Folded(), whole.Folded()) << piece;
    EXPECT_EQ(cut.Exact(), whole.Exact()) << piece;
  }
  for (const std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096},
                               std::size_t{8191}, std::size_t{8200}, field.size() - 3}) {
    SCOPED_TRACE(at);
    std::string changed = field;
    changed[at] = '%';
    TFieldDigester other;
    other.Add(changed);
    EXPECT_NE(other.Folded(), whole.Folded());
    EXPECT_NE(other.Exact(), whole.Exact());
    std::string recased = field;
    recased[at] = static_cast<char>(std::isupper(static_cast<unsigned char>(field[at]))
                                        ? std::tolower(static_cast<unsigned char>(field[at]))
                                        : std::toupper(static_cast<unsigned char>(field[at])));
    ASSERT_NE(recased, field);
    TFieldDigester cased;
    cased.Add(recased);
    EXPECT_EQ(cased.Folded(), whole.Folded());
    EXPECT_NE(cased.Exact(), whole.Exact());
  }
}

}  // namespace
}  // namespace tvk
