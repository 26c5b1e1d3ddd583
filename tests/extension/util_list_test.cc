// The request's linked list: newest at the head, the oldest removed first, destructors called with
// the node, and every node given back to request memory.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tarvek_util.h"
#include "util_request_scope.h"

namespace {

// What the destructor saw, in call order.
std::vector<std::string> released;

void Release(tarvek_llist_node* node) { released.push_back(static_cast<const char*>(node->data)); }

std::vector<std::string> Contents(const tarvek_llist_node* list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next) {
    out.push_back(list->data != nullptr ? static_cast<const char*>(list->data) : "<none>");
  }
  return out;
}

class UtilList : public RequestScopeTest {
 protected:
  void SetUp() override {
    RequestScopeTest::SetUp();
    released.clear();
    baseline_ = zend_memory_usage(0);
  }
  // Every node freed: request memory back where it started.
  void ExpectAllFreed() { EXPECT_EQ(zend_memory_usage(0), baseline_); }

  char a_[2] = "a";
  char b_[2] = "b";
  char c_[2] = "c";
  tarvek_llist_node* list_ = nullptr;

 private:
  size_t baseline_ = 0;
};

TEST_F(UtilList, PushAtHeadRemoveLastTakesTheOldest) {
  tarvek_llist_push(&list_, a_);
  tarvek_llist_push(&list_, b_);
  tarvek_llist_push(&list_, c_);
  EXPECT_EQ(Contents(list_), (std::vector<std::string>{"c", "b", "a"}));

  tarvek_llist_remove_last(&list_, &Release);
  EXPECT_EQ(Contents(list_), (std::vector<std::string>{"c", "b"}));
  tarvek_llist_remove_last(&list_, &Release);
  tarvek_llist_remove_last(&list_, &Release);
  EXPECT_EQ(list_, nullptr);
  EXPECT_EQ(released, (std::vector<std::string>{"a", "b", "c"}));

  tarvek_llist_remove_last(&list_, &Release);  // empty: left alone
  EXPECT_EQ(released.size(), 3u);
  ExpectAllFreed();
}

TEST_F(UtilList, RemoveFindsTheNodeByIdentity) {
  tarvek_llist_push(&list_, a_);
  tarvek_llist_push(&list_, b_);
  tarvek_llist_push(&list_, c_);
  tarvek_llist_node* middle = list_->next;

  tarvek_llist_node stranger = {b_, nullptr};  // same data, not in the list
  tarvek_llist_remove(&list_, &stranger, &Release);
  EXPECT_EQ(Contents(list_), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(released.empty());

  tarvek_llist_remove(&list_, middle, &Release);
  EXPECT_EQ(Contents(list_), (std::vector<std::string>{"c", "a"}));
  tarvek_llist_remove(&list_, list_, &Release);  // the head
  EXPECT_EQ(Contents(list_), (std::vector<std::string>{"a"}));
  EXPECT_EQ(released, (std::vector<std::string>{"b", "c"}));

  tarvek_llist_free(&list_, &Release);
  ExpectAllFreed();
}

TEST_F(UtilList, FreeSkipsTheDestructorForEmptyData) {
  tarvek_llist_push(&list_, a_);
  tarvek_llist_push(&list_, nullptr);
  tarvek_llist_push(&list_, c_);
  tarvek_llist_free(&list_, &Release);
  EXPECT_EQ(list_, nullptr);
  EXPECT_EQ(released, (std::vector<std::string>{"c", "a"}));
  ExpectAllFreed();
}

}  // namespace
