/*
 * Holds a type that counts its destructions in a NoDestructor, reaches it through ->, * and get(),
 * and checks the count once the holder's scope has ended.
 */
#include "common/base/no_destructor.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvek {
namespace {

struct Counted {
  static int destroyed;
  explicit Counted(std::string t, int n) : text(std::move(t)), number(n) {}
  ~Counted() { ++destroyed; }
  std::string text;
  int number;
};
int Counted::destroyed = 0;

TEST(NoDestructorTest, BuildsInPlaceAndNeverDestroys) {
  {
    NoDestructor<Counted> held(std::string("kept"), 7);
    EXPECT_EQ(held->text, "kept");
    EXPECT_EQ((*held).number, 7);
    held->number = 8;
    EXPECT_EQ(held.get()->number, 8);
  }
  // A temporary Counted moved into place would also have been counted.
  EXPECT_EQ(Counted::destroyed, 0);
}

}  // namespace
}  // namespace tarvek
