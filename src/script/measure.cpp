// Budgets: what the runtimes of each table hold on a heap that many tables share, measured
// per realm after a collection that left the heap grown, with the strings only they hold.
#include <malloc.h>

#include <js/UbiNode.h>
#include <js/UbiNodeDominatorTree.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/format.h"
#include "script/detail/engine.h"

namespace script::detail {

namespace {

// The engine allocates with the system's malloc: the walk sizes its blocks with it.
size_t mallocSize(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

// A measurement walks every cell of the thread's heap: it takes at most about a hundredth
// of the thread's time, and a thread of a few tables may look again soon.
constexpr int kMeasureShare = 100;
constexpr auto kMinMeasureGap = std::chrono::milliseconds(50);
constexpr auto kMaxMeasureGap = std::chrono::seconds(1);
// The figures shown for tables whose heap does not grow are this old at most.
constexpr auto kRefreshEvery = std::chrono::seconds(30);
// Changes smaller than this are not reported: a figure per measurement would be noise.
constexpr uint64_t kReportStep = 16 << 10;

std::string mebibytes(uint64_t bytes) { return core::Sprintf("%.1f MiB", static_cast<double>(bytes) / (1 << 20)); }

// Strings a table's runtimes hold alone count towards it, beyond what its four globals
// hold of their own when they hold nothing.
constexpr uint64_t kTableStrings = 64 << 10;
// Finding which table alone holds a string takes about 2 us a string: a zone with more is
// not searched (about 50 ms), and its strings are counted for no table.
constexpr uint64_t kMaxSearchedStrings = 25000;

// Each realm of a runtime's global points at its RuntimeState (buildGlobal), and that at
// its budget. The zone of the thread's runtimes is marked: its strings belong to no realm.
class BudgetStats final : public JS::RuntimeStats {
 public:
  explicit BudgetStats(JS::Zone* zone) : JS::RuntimeStats(mallocSize), zone_(zone) {}
  void initExtraRealmStats(JS::Realm* realm, JS::RealmStats* rs, const JS::AutoRequireNoGC&) override {
    if (auto* st = static_cast<RuntimeState*>(JS::GetRealmPrivate(realm))) {
      rs->extra = st->budget;
      if (st->budget) states.insert(st);
    }
  }
  void initExtraZoneStats(JS::Zone* zone, JS::ZoneStats* zs, const JS::AutoRequireNoGC&) override {
    if (zone == zone_) zs->extra = zone;
  }
  std::unordered_set<RuntimeState*> states;  // of the realms with a budget

 private:
  JS::Zone* zone_;
};

// A realm's objects (wherever the engine keeps their parts) and its scripts and code. The
// classes that hold much are listed apart from the rest (classInfo).
uint64_t realmBytes(const JS::RealmStats& r) {
  uint64_t objects = r.classInfo.sizeOfAllThings();
  for (const JS::NotableClassInfo& c : r.notableClasses) objects += c.sizeOfAllThings();
  return objects + r.objectsPrivate + r.scriptsGCHeap + r.scriptsMallocHeapData +
         r.baselineData + r.baselineStubsFallback + r.ionData + r.jitScripts + r.realmObject + r.realmTables +
         r.innerViewsTable + r.objectMetadataTable + r.savedStacksSet + r.nonSyntacticLexicalScopesTable + r.jitRealm;
}

struct Strings {
  uint64_t bytes = 0, count = 0;
  void add(const JS::StringInfo& s) {
    bytes += s.gcHeapLatin1 + s.gcHeapTwoByte + s.mallocHeapLatin1 + s.mallocHeapTwoByte;
    count += s.numCopies;
  }
};

using Held = std::unordered_map<const BudgetState*, uint64_t>;

// Adds to each budget the strings that only its runtimes' globals reach: the dominator tree
// of a graph whose root reaches one node per budget, and that node its globals. Strings
// that several tables reach are dominated by the root and counted for none.
bool addStrings(Worker* ex, const std::unordered_set<RuntimeState*>& states, Held& held) {
  std::unordered_map<const BudgetState*, std::unique_ptr<JS::ubi::RootList>> tables;
  JS::AutoCheckCannotGC nogc(ex->cx);
  JS::ubi::RootList root(ex->cx);
  for (RuntimeState* st : states) {
    auto& table = tables[st->budget];
    if (!table) {
      table = std::make_unique<JS::ubi::RootList>(ex->cx);
      if (!root.addRoot(JS::ubi::Node(table.get()))) return false;
    }
    if (!table->addRoot(JS::ubi::Node(st->global.get()))) return false;
  }
  auto tree = JS::ubi::DominatorTree::Create(ex->cx, nogc, JS::ubi::Node(&root));
  if (!tree) return false;
  std::vector<JS::ubi::Node> pending;
  for (auto& [budget, table] : tables) {
    uint64_t bytes = 0;
    pending.assign(1, JS::ubi::Node(table.get()));
    while (!pending.empty()) {
      const JS::ubi::Node node = pending.back();
      pending.pop_back();
      if (node.is<JSString>()) bytes += node.size(mallocSize);
      auto dominated = tree->getDominatedSet(node);
      if (!dominated) continue;
      for (const JS::ubi::Node& next : *dominated) pending.push_back(next);
    }
    held[budget] += bytes;
  }
  return true;
}

// What each budget's realms hold, and the strings only they hold when the zone's strings
// could put one over its limit; garbage not yet collected included, as the walk sees it.
bool walk(Worker* ex, Held& held) {
  BudgetStats stats(JS::GetObjectZone(ex->anchor->get()));
  if (!JS::CollectRuntimeStats(ex->cx, &stats, nullptr, true)) return false;
  held.clear();
  for (const JS::RealmStats& r : stats.realmStatsVector)
    if (r.extra) held[static_cast<const BudgetState*>(r.extra)] += realmBytes(r);
  Strings zone;
  for (const JS::ZoneStats& z : stats.zoneStatsVector) {
    if (!z.extra) continue;
    zone.add(z.stringInfo);
    for (const JS::NotableStringInfo& s : z.notableStrings) zone.add(s);
  }
  const uint64_t strings = zone.bytes, baseline = ex->budgets.size() * kTableStrings;
  if (strings <= baseline || zone.count > kMaxSearchedStrings) return true;
  const bool couldBeOver = std::any_of(ex->budgets.begin(), ex->budgets.end(), [&](const BudgetState* b) {
    auto it = held.find(b);
    return b->limit > 0 && !b->over && (it == held.end() ? 0 : it->second) + strings - baseline > b->limit;
  });
  return !couldBeOver || addStrings(ex, stats.states, held);
}

void measure(Worker* ex) {
  Held held;
  if (!walk(ex, held)) return;
  // A table over its limit in the walk may only have made garbage (a large result): what it
  // still holds after a collection is what counts.
  const bool over = std::any_of(ex->budgets.begin(), ex->budgets.end(), [&](const BudgetState* b) {
    auto it = held.find(b);
    return b->limit > 0 && !b->over && it != held.end() && it->second > b->limit;
  });
  if (over) {
    JS::PrepareForFullGC(ex->cx);
    JS::NonIncrementalGC(ex->cx, JS::GCOptions::Normal, JS::GCReason::API);
    if (!walk(ex, held)) return;
  }
  for (BudgetState* b : ex->budgets) {
    auto it = held.find(b);
    const uint64_t bytes = it == held.end() ? 0 : it->second;
    b->bytes.store(bytes, std::memory_order_relaxed);
    if (b->report && (bytes >= b->reported + kReportStep || bytes + kReportStep <= b->reported)) {
      b->reported = bytes;
      b->report(bytes);
    }
    if (b->limit == 0 || bytes <= b->limit || b->over) continue;
    // The owner may deal with it otherwise (move the table where its heap is its own).
    b->over = !(b->onOver && b->onOver(bytes, b->limit));
    if (!b->over) b->onOver = nullptr;  // once
  }
}

}  // namespace

void noteCollection(Worker* ex, JS::GCReason reason) {
  if (ex->budgets.empty()) return;
  const uint64_t heap = ex->heapBytes.load(std::memory_order_relaxed);
  const uint64_t limit = gEngine->options.heapLimit;
  ex->measuredHeap = std::min(ex->measuredHeap, heap);
  // The collected heap is read here; what the engine allocated outside it is not, but a
  // collection it started for that says it grew.
  const uint64_t floor = std::max(ex->budgets.size() * kTableBaseline + limit, ex->measuredHeap + limit / 2);
  const bool grew = limit > 0 && (heap > floor || reason == JS::GCReason::TOO_MUCH_MALLOC);
  if (grew || Clock::now() >= ex->refreshAt) ex->measureWanted = true;
}

namespace {

void measureIfWanted(Worker* ex) {
  if (!ex->measureWanted) return;
  const auto began = Clock::now();
  // A walk would finish a collection under way at once: it waits for the next end.
  if (began < ex->nextMeasure || JS::IsIncrementalGCInProgress(ex->cx)) return;
  measure(ex);
  ex->measureWanted = false;  // the confirming collection asked again
  const auto took = Clock::now() - began;
  const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  ex->measurements.fetch_add(1, std::memory_order_relaxed);
  ex->measureNs.fetch_add(ns, std::memory_order_relaxed);
  ex->lastMeasureNs.store(ns, std::memory_order_relaxed);
  ex->measuredHeap = JS_GetGCParameter(ex->cx, JSGC_BYTES);
  ex->nextMeasure = began + std::clamp<Clock::duration>(took * kMeasureShare, kMinMeasureGap, kMaxMeasureGap);
  ex->refreshAt = began + kRefreshEvery;
}

}  // namespace

core::Error admitCall(Worker* ex, const BudgetState* b) {
  if (ex->depth == 0) measureIfWanted(ex);
  if (!b || !b->over) return {};
  return core::Error::Wrap(core::Sprintf("out of memory: 脚本占用内存 %s, 超过上限 %s (script.heapLimit)",
                                         mebibytes(b->bytes.load(std::memory_order_relaxed)), mebibytes(b->limit)),
                           errOutOfMemory());
}

}  // namespace script::detail

namespace script {

using namespace detail;

Budget::Budget(Hooks hooks) : impl_(new BudgetState()) {
  impl_->report = std::move(hooks.report);
  impl_->onOver = std::move(hooks.onOver);
}

Budget::~Budget() {
  BudgetState* b = impl_;
  Worker* ex = b->ex;
  if (!ex) {
    delete b;
    return;
  }
  auto drop = [b, ex] {
    std::erase(ex->budgets, b);
    if (ex->budget == b) ex->budget = nullptr;
    delete b;
  };
  if (tlsExecutor == ex) {
    drop();
  } else {
    ex->post(drop);  // after its runtimes' own drops, which point at it until then
  }
}

uint64_t Budget::Bytes() const { return impl_->bytes.load(std::memory_order_relaxed); }

}  // namespace script
