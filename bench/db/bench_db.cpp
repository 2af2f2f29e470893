// Speed of the database operations on a workspace of 10,000 references on
// 5,000 assets (every second asset with a transformed reference as well):
// `DbAddReference`, `DbFetchAll` and `DbRescheduleSnapshots`, each printed
// beside a raw point get on the same store. The operations run on the
// benchmark's thread, as they do on the actor's.
//
// Churn: `DbAddReference` in a workspace of 500 assets that has been through
// 20,000 rounds of adding and removing references, beside the same add in a
// fresh workspace of the same records. What removals leave behind must not
// make the later requests slower: the summary prints the ratio.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target bench_db
//   build/release/bench/db/bench_db
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mediakeeper/db/gateway.hpp"
#include "mediakeeper/db/service.hpp"

namespace {

namespace db = mediakeeper::db;
namespace fs = std::filesystem;
using keeper_common::Uuid;

constexpr std::size_t k_asset_count = 5'000;
constexpr std::size_t k_churn_asset_count = 500;
constexpr std::size_t k_churn_rounds = 20'000;
constexpr std::size_t k_churn_iterations = 300;

fs::path asset_path(std::size_t i) {
    return "/home/user/Shows/Spring Gala/Media/Assets/clip-" + std::to_string(i) + ".mp4";
}

// A clip that no asset of the workspace has yet.
fs::path take_path(std::size_t i) {
    return "/home/user/Shows/Spring Gala/Media/Assets/take-" + std::to_string(i) + ".mp4";
}

void fail(const std::string& what) {
    std::cerr << what << "\n";
    std::exit(1);
}

// The store of a workspace of `asset_count` assets, filled once.
class Workspace {
  public:
    explicit Workspace(std::size_t asset_count) {
        std::string pattern = (fs::temp_directory_path() / "keeper-bench-db-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
        folder_ = pattern;
        auto opened = db::open_database(folder_ / "Database");
        if (!opened) fail(opened.error().display());
        db_ = std::move(*opened);
        fill(asset_count);
    }
    ~Workspace() {
        db_.reset();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    db::Store& store() { return *db_; }
    const db::Asset& asset(std::size_t i) const { return assets_[i % assets_.size()]; }

  private:
    void fill(std::size_t asset_count) {
        db::WriteBatch batch;
        auto check = [](const db::DbResult<void>& put) {
            if (!put) fail(put.error().display());
        };
        for (std::size_t i = 0; i < asset_count; ++i) {
            auto asset = db::Asset::create(asset_path(i));
            check(db::batch_put_asset(batch, asset));
            check(db::batch_put_snapshot(batch, db::Snapshot::create({asset.key, Uuid::nil()})));
            check(db::batch_put_reference(batch, {Uuid::new_v4(), asset.key, Uuid::nil()}));
            if (i % 2 == 0) {
                check(db::batch_put_reference(batch, {Uuid::new_v4(), asset.key, Uuid::nil()}));
            } else {
                qm::data::Transformation settings;
                settings.set_width(320);
                settings.set_height(180);
                auto transformation = db::Transformation::from_proto(settings);
                check(db::batch_put_transformation(batch, transformation));
                check(db::batch_put_snapshot(
                    batch, db::Snapshot::create({asset.key, transformation.key})));
                check(db::batch_put_reference(batch,
                                              {Uuid::new_v4(), asset.key, transformation.key}));
            }
            assets_.push_back(std::move(asset));
        }
        check(db::write_batch(*db_, batch));
    }

    fs::path folder_;
    std::unique_ptr<db::Store> db_;
    std::vector<db::Asset> assets_;
};

Workspace& workspace() {
    static Workspace instance(k_asset_count);
    return instance;
}

void check(const db::DbResult<db::RemoveReferencesReply>& reply) {
    if (!reply) fail(reply.error().display());
}

// One round of churn as the host makes it: a reference to a clip already in
// the workspace added and removed again, then one to a new clip added and
// removed with its asset.
void churn_round(Workspace& ws, std::size_t round) {
    const Uuid kept = Uuid::new_v4();
    auto added = db::handle(ws.store(), db::DbAddReference(kept, ws.asset(round * 7919).url));
    if (!added) fail(added.error().display());
    check(db::handle(ws.store(), db::DbRemoveReferences({kept}, false)));

    const Uuid purged = Uuid::new_v4();
    added = db::handle(ws.store(), db::DbAddReference(purged, take_path(round)));
    if (!added) fail(added.error().display());
    check(db::handle(ws.store(), db::DbRemoveReferences({purged}, true)));
}

// The workspace after `k_churn_rounds` rounds of churn.
Workspace& churned_workspace() {
    static Workspace instance(k_churn_asset_count);
    static const bool churned = [] {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t round = 0; round < k_churn_rounds; ++round) churn_round(instance, round);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::fprintf(stderr, "%zu rounds of churn took %.1f s\n", k_churn_rounds, took.count());
        return true;
    }();
    (void)churned;
    return instance;
}

Workspace& fresh_workspace() {
    static Workspace instance(k_churn_asset_count);
    return instance;
}

void BM_RawPointGet(benchmark::State& state) {
    auto& ws = workspace();
    std::size_t i = 0;
    std::string value;
    for (auto _ : state) {
        const auto status = ws.store().get(db::asset_key(ws.asset(i++ * 7919).key), value);
        if (!status.ok()) state.SkipWithError(status.ToString().c_str());
        benchmark::DoNotOptimize(value.data());
    }
}

// An add of a reference to a clip of the workspace; the reference is removed
// again outside the timing, so that every add meets the same records. The
// time of the add, in microseconds.
double timed_add(Workspace& ws, std::size_t i) {
    const Uuid uuid = Uuid::new_v4();
    const auto start = std::chrono::steady_clock::now();
    auto reply = db::handle(ws.store(), db::DbAddReference(uuid, ws.asset(i * 7919).url));
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    if (!reply) fail(reply.error().display());
    check(db::handle(ws.store(), db::DbRemoveReferences({uuid}, false)));
    return took.count();
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

void BM_DbAddReference(benchmark::State& state) {
    auto& ws = workspace();
    std::size_t i = 0;
    for (auto _ : state) state.SetIterationTime(timed_add(ws, i++) / 1e6);
}

// The adds in the churned and the fresh workspace take turns, so that both
// meet the same load of the machine; each side's time is its median.
void BM_ChurnAdd(benchmark::State& state) {
    auto& fresh = fresh_workspace();
    auto& churned = churned_workspace();
    std::vector<double> fresh_times;
    std::vector<double> churned_times;
    std::size_t i = 0;
    for (auto _ : state) {
        fresh_times.push_back(timed_add(fresh, i));
        churned_times.push_back(timed_add(churned, i));
        state.SetIterationTime(churned_times.back() / 1e6);
        ++i;
    }
    state.counters["fresh_us"] = median(fresh_times);
    state.counters["churned_us"] = median(churned_times);
    state.counters["ratio"] = median(churned_times) / median(fresh_times);
}

void BM_DbFetchAll(benchmark::State& state) {
    auto& ws = workspace();
    for (auto _ : state) {
        auto reply = db::handle(ws.store(), db::DbFetchAll{});
        if (!reply) state.SkipWithError(reply.error().display().c_str());
        benchmark::DoNotOptimize(reply->references.data());
    }
}

void BM_DbRescheduleSnapshots(benchmark::State& state) {
    auto& ws = workspace();
    std::size_t i = 0;
    for (auto _ : state) {
        auto reply = db::handle(ws.store(), db::DbRescheduleSnapshots(ws.asset(i++ * 7919)));
        if (!reply) state.SkipWithError(reply.error().display().c_str());
        benchmark::DoNotOptimize(reply->data());
    }
}

// The console report, with the time of each run kept for the summary.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            if (run.benchmark_name().starts_with("BM_ChurnAdd")) {
                churn_.emplace();
                for (const auto& [name, counter] : run.counters) (*churn_)[name] = counter.value;
                continue;
            }
            nanoseconds_[run.benchmark_name()] =
                run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
        }
    }

    void print_summary() const {
        print_operations();
        if (!churn_) return;
        std::printf(
            "\nDbAddReference after %zu rounds of churn: %.1f us, in a fresh workspace: "
            "%.1f us, ratio %.2f (at most 1.30)\n",
            k_churn_rounds, churn_->at("churned_us"), churn_->at("fresh_us"), churn_->at("ratio"));
    }

  private:
    void print_operations() const {
        const auto get = nanoseconds_.find("BM_RawPointGet");
        if (get == nanoseconds_.end()) return;
        std::printf("\n%-28s %14s %14s %12s\n", "operation", "time/op (us)", "point get (us)",
                    "x point get");
        for (const auto& [name, ns] : nanoseconds_) {
            if (name == get->first) continue;
            std::printf("%-28s %14.1f %14.3f %12.0f\n", name.c_str(), ns / 1e3, get->second / 1e3,
                        ns / get->second);
        }
    }

    std::map<std::string, double> nanoseconds_;
    std::optional<std::map<std::string, double>> churn_;
};

}  // namespace

BENCHMARK(BM_RawPointGet);
BENCHMARK(BM_DbAddReference)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_DbFetchAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbRescheduleSnapshots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChurnAdd)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_churn_iterations);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
