// The promise table: ids unique among the pending ones whatever the order
// of settling, entries that survive growing and shrinking around them,
// owners, and the id that means "no promise".
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "runtime/PromiseTable.h"
#include "runtime/Task.h"
#include "support/TaskTest.h"

namespace {

class Promises : public TaskTest {
 protected:
  promiseid_t add(PromiseTable* table, int32_t owner = PromiseTable::kNoOwner) {
    v8::HandleScope scope(isolate);
    v8::Local<v8::Promise::Resolver> resolver =
        v8::Promise::Resolver::New(task->context()).ToLocalChecked();
    return table->add(isolate, resolver, owner);
  }
};

TEST_F(Promises, IdsStayUniqueAndFoundThroughGrowingAndShrinking) {
  PromiseTable table;
  std::set<promiseid_t> pending;
  // Long-lived entries whose ids share low bits: 64 and 128 apart.
  promiseid_t first = add(&table);
  pending.insert(first);
  std::vector<promiseid_t> burst;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20000; ++i) {
      promiseid_t id = add(&table);
      ASSERT_TRUE(pending.insert(id).second) << "id " << id << " given twice";
      burst.push_back(id);
    }
    // Settled out of order, keeping a few whose slots collide in smaller
    // tables.
    std::reverse(burst.begin(), burst.end());
    for (promiseid_t id : burst) {
      if (id == first + 64 || id == first + 128 || id % 7 == 3) continue;
      ASSERT_NE(table.find(id), nullptr);
      table.erase(id);
      pending.erase(id);
      ASSERT_EQ(table.find(id), nullptr);
    }
    burst.clear();
    for (promiseid_t id : pending) {
      ASSERT_NE(table.find(id), nullptr) << "lost " << id;
      EXPECT_EQ(table.find(id)->id, id);
    }
    ASSERT_EQ(table.size(), pending.size());
    // Now most of the kept go too, and the table shrinks around the rest.
    for (auto it = pending.begin(); it != pending.end();) {
      if (*it % 7 == 3 && *it % 5 != 0) {
        table.erase(*it);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    for (promiseid_t id : pending)
      ASSERT_NE(table.find(id), nullptr) << "lost " << id;
  }
  // Down to three whose ids fall in one slot of any table under 256: the
  // table may shrink only as far as they stay apart.
  for (auto it = pending.begin(); it != pending.end();) {
    if (*it != first && *it != first + 64 && *it != first + 128) {
      table.erase(*it);
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  for (int i = 0; i < 1000; ++i) table.erase(add(&table));
  ASSERT_EQ(table.size(), 3u);
  for (promiseid_t id : pending)
    ASSERT_NE(table.find(id), nullptr) << "lost " << id;
  EXPECT_EQ(table.find(-1), nullptr);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(first), nullptr);
}

TEST_F(Promises, NoPromiseIdIsNeverGivenAndTheCounterWraps) {
  PromiseTable table(-3);
  std::vector<promiseid_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add(&table));
  EXPECT_EQ(ids, (std::vector<promiseid_t>{-3, -2, 0, 1, 2}));
  PromiseTable top(INT32_MAX);
  EXPECT_EQ(add(&top), INT32_MAX);
  EXPECT_EQ(add(&top), INT32_MIN);
}

TEST_F(Promises, OwnersAndSettling) {
  v8::HandleScope scope(isolate);
  v8::Context::Scope contextScope(task->context());
  v8::Local<v8::Promise> a;
  v8::Local<v8::Promise> b;
  v8::Local<v8::Promise> c;
  promiseid_t ida = task->newPromise(4, &a);
  promiseid_t idb = task->newPromise(5, &b);
  promiseid_t idc = task->newPromise(4, &c);
  EXPECT_TRUE(task->promiseOwnedBy(ida, 4));
  EXPECT_FALSE(task->promiseOwnedBy(idb, 4));
  EXPECT_EQ(task->promisesOwnedBy(4), (std::vector<promiseid_t>{ida, idc}));
  task->resolvePromise(ida, v8::Integer::New(isolate, 1));
  EXPECT_EQ(a->State(), v8::Promise::kFulfilled);
  // Settled once: a second word and the owner are gone.
  task->rejectPromise(ida, v8::Integer::New(isolate, 2));
  EXPECT_EQ(a->State(), v8::Promise::kFulfilled);
  EXPECT_FALSE(task->promiseOwnedBy(ida, 4));
  EXPECT_EQ(task->promisesOwnedBy(4), (std::vector<promiseid_t>{idc}));
  EXPECT_EQ(task->getPromise(idb), b);
  EXPECT_TRUE(task->getPromise(ida).IsEmpty());
}

}  // namespace

// A layer's part of a task: one per type, made on first use, destroyed at
// the task's end; a part asked for while the task ends is destroyed too.
namespace {
int partsAlive = 0;
struct CounterPart : TaskPart {
  explicit CounterPart(Task* task) : TaskPart(task) { ++partsAlive; }
  ~CounterPart() override { --partsAlive; }
  int count = 0;
};
struct AskingPart : TaskPart {
  explicit AskingPart(Task* task) : TaskPart(task) { ++partsAlive; }
  ~AskingPart() override {
    --partsAlive;
    task()->part<CounterPart>()->count++;
  }
};
}  // namespace

TEST(TaskParts, OnePerTypeMadeOnFirstUseAndDestroyedAtTaskEnd) {
  {
    Task task;
    EXPECT_EQ(task.findPart<CounterPart>(), nullptr);
    CounterPart* counter = task.part<CounterPart>();
    counter->count = 3;
    EXPECT_EQ(task.part<CounterPart>(), counter);
    EXPECT_EQ(task.findPart<CounterPart>(), counter);
    EXPECT_EQ(task.findPart<AskingPart>(), nullptr);
    task.part<AskingPart>();
    EXPECT_EQ(partsAlive, 2);
  }
  EXPECT_EQ(partsAlive, 0);
}
