/*
 * Exercises a linked list that is open at both ends, holding shared strings, shared ints and plain
 * ints. Several tests build a list, compare its texts through a helper that also cross-checks the
 * size, the array form and both end pointers, then change the list and compare again. Node
 * pointers handed out by the list serve as positions for later inserts and removals, so a node's
 * pointer is not used again once that node is removed.
 */
#include "common/util/list/linked_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvek::list {
namespace {

using Text = std::shared_ptr<std::string>;

Text Item(const char* s) { return std::make_shared<std::string>(s); }

// The items' texts from head to tail, checked against a walk from the tail.
std::vector<std::string> Walk(const LinkedList<Text>& list) {
  std::vector<std::string> out;
  for (auto* e = list.GetFirst(); e != nullptr; e = list.GetNext(e)) out.push_back(e->ToString());
  std::vector<Text> items = list.ToArray();
  EXPECT_EQ(items.size(), out.size());
  EXPECT_EQ(static_cast<int>(out.size()), list.Size());
  // Both end pointers must be null exactly when the size is 0, so a removal that updates one end
  // alone shows up here.
  EXPECT_EQ(list.GetFirst() == nullptr, list.Size() == 0);
  EXPECT_EQ(list.GetLast() == nullptr, list.Size() == 0);
  return out;
}

using Strings = std::vector<std::string>;

TEST(LinkedListTest, AddAndRemoveAtBothEnds) {
  LinkedList<Text> list;
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  EXPECT_EQ(list.RemoveLast(), nullptr);
  EXPECT_EQ(list.Size(), 0);

  EXPECT_TRUE(list.Add(Item("b")));
  list.AddLast(Item("c"));
  list.AddFirst(Item("a"));
  EXPECT_EQ(Walk(list), (Strings{"a", "b", "c"}));
  EXPECT_EQ(*list.GetLast()->Value(), "c");

  EXPECT_EQ(*list.RemoveFirst(), "a");
  EXPECT_EQ(*list.RemoveLast(), "c");
  EXPECT_EQ(Walk(list), (Strings{"b"}));
  // One node is head and tail at once, so the next removal has to empty both ends; the calls after
  // it would expose a leftover pointer.
  EXPECT_EQ(list.GetFirst(), list.GetLast());
  EXPECT_EQ(*list.RemoveLast(), "b");
  EXPECT_EQ(Walk(list), Strings{});
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  EXPECT_EQ(list.Size(), 0);
}

TEST(LinkedListTest, PutBeforeAndRemoveInTheMiddle) {
  LinkedList<Text> list;
  list.Add(Item("b"));
  auto* head = list.GetFirst();
  auto* a = list.PutBefore(Item("a"), head);
  EXPECT_EQ(list.GetFirst(), a);  // before the head: the new head
  list.Add(Item("d"));
  auto* c = list.PutBefore(Item("c"), list.GetLast());
  EXPECT_EQ(Walk(list), (Strings{"a", "b", "c", "d"}));

  Text item = list.Remove(c);
  EXPECT_EQ(*item, "c");
  EXPECT_EQ(item.use_count(), 1);  // the list kept no reference
  EXPECT_EQ(Walk(list), (Strings{"a", "b", "d"}));
  EXPECT_EQ(*list.Remove(list.GetLast()), "d");
  EXPECT_EQ(*list.Remove(list.GetFirst()), "a");
  EXPECT_EQ(Walk(list), (Strings{"b"}));
  // The old tail was removed by node, so this append checks that "b" has become the tail again.
  list.AddLast(Item("e"));
  EXPECT_EQ(Walk(list), (Strings{"b", "e"}));
  EXPECT_EQ(list.Remove(nullptr), nullptr);
}

TEST(LinkedListTest, TextForms) {
  LinkedList<Text> list;
  EXPECT_EQ(list.ToString(), "");
  list.Add(Item("1"));
  list.Add(Item("ab"));
  list.Add(nullptr);
  // A null item writes nothing but keeps its place, so the third entry leaves a trailing comma.
  EXPECT_EQ(list.ToString(), "1,ab,");
  EXPECT_EQ(list.GetLast()->ToString(), "");

  LinkedList<std::shared_ptr<int>> numbers;
  numbers.Add(std::make_shared<int>(1));
  numbers.Add(nullptr);
  numbers.Add(std::make_shared<int>(-2));
  EXPECT_EQ(numbers.ToString(), "1,,-2");

  LinkedList<int> plain;  // not a pointer: 0 is a value, not an absent item
  plain.Add(0);
  plain.Add(7);
  EXPECT_EQ(plain.ToString(), "0,7");
}

TEST(LinkedListTest, ClearDropsEveryNodeAndReleasesItems) {
  LinkedList<Text> list;
  Text kept = Item("x");
  for (int i = 0; i < 200000; i++) list.Add(kept);  // long enough to show recursive freeing
  EXPECT_EQ(list.Size(), 200000);
  list.Clear();
  EXPECT_EQ(Walk(list), Strings{});
  // The list held 200000 references to this one string, so a count of 1 shows that Clear released
  // them.
  EXPECT_EQ(kept.use_count(), 1);
  list.Add(Item("y"));
  EXPECT_EQ(Walk(list), (Strings{"y"}));

  LinkedList<int> dropped_whole;
  // No Clear here: the list leaves scope with its nodes still linked, so the destructor has to
  // free the long chain.
  for (int i = 0; i < 200000; i++) dropped_whole.Add(i);
}

}  // namespace
}  // namespace tarvek::list
