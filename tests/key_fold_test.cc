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

}  // namespace
}  // namespace tvk
